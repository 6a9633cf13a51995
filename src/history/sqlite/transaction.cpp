#include "history/sqlite/transaction.h"

namespace corvel::history::sqlite {

Result<Transaction> Transaction::begin(Connection& connection) {
  if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) {
    return std::move(begun).take_error();
  }
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)connection_->execute_batch("ROLLBACK");
}

Result<void> Transaction::commit() {
  auto committed = connection_->execute_batch("COMMIT");
  if (committed) connection_ = nullptr;  // a failed COMMIT is still rolled back on destruction
  return committed;
}

}  // namespace corvel::history::sqlite
