#pragma once
// A transaction on a Connection that rolls back unless committed, so a write method that fails
// part-way leaves nothing of itself behind.
#include "history/sqlite/connection.h"
#include "support/result.h"

namespace corvel::history::sqlite {

class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);

  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;  // null once committed or rolled back
};

}  // namespace corvel::history::sqlite
