#pragma once
// The inside of HistoryDb, shared by the files that implement its methods.
#include <utility>

#include "history/history_db.h"
#include "history/poisonable.h"
#include "history/sqlite/connection.h"

namespace corvel::history {

struct HistoryDb::State {
  explicit State(sqlite::Connection connection) : connection(std::move(connection)) {}
  // The one connection; all use is serialised by this lock.
  Poisonable<sqlite::Connection> connection;
};

// Runs `body` on the connection under the lock, or returns the lock's error.
template <class Body>
auto with_connection(HistoryDb::State& state, Body&& body)
    -> decltype(body(std::declval<sqlite::Connection&>())) {
  auto guard = state.connection.lock();
  if (!guard) return std::move(guard).take_error();
  return body(**guard);
}

}  // namespace corvel::history
