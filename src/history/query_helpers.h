#pragma once
// The shapes every query method shares: a failure text followed by the database's description,
// a statement that returns no rows, and a query stepped to its end row by row.
#include <string>
#include <string_view>
#include <vector>

#include "history/sqlite/connection.h"
#include "history/sqlite/row.h"
#include "history/sqlite/transaction.h"
#include "support/result.h"

namespace corvel::history {

inline Error failed(const char* what, const std::string& cause) { return fail(what + cause); }

template <class... Values>
Result<void> run_statement(sqlite::Connection& db, const char* failure, std::string_view sql,
                           const Values&... values) {
  auto query = db.query(sql);
  if (!query) return failed(failure, query.error());
  if (auto bound = query->bind(values...); !bound) return failed(failure, bound.error());
  if (auto done = query->run(); !done) return failed(failure, done.error());
  return success();
}

inline Result<void> commit(sqlite::Transaction& transaction, const char* failure) {
  if (auto committed = transaction.commit(); !committed) return failed(failure, committed.error());
  return success();
}

// A failing step or an unreadable column ends the call with `failure` and the cause.
template <class T, class MapRow>
Result<std::vector<T>> collect_rows(sqlite::Query& query, const char* failure, MapRow map_row) {
  std::vector<T> items;
  for (;;) {
    auto has_row = query.step();
    if (!has_row) return failed(failure, has_row.error());
    if (!*has_row) return items;
    sqlite::Row row(query);
    T item = map_row(row);
    if (auto read = row.status(); !read) return failed(failure, read.error());
    items.push_back(std::move(item));
  }
}

}  // namespace corvel::history
