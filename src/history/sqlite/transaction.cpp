/*
 * Runs BEGIN IMMEDIATE, COMMIT and ROLLBACK as cached statements, with a non-null connection_
 * marking a transaction that the destructor must still roll back.
 */
#include "history/sqlite/transaction.h"

namespace corvel::history::sqlite {
namespace {

Result<void> run(Connection& connection, std::string_view sql) {
  auto query = connection.query(sql);
  if (!query) return std::move(query).take_error();
  return query->run();
}

}  // namespace

Result<Transaction> Transaction::begin(Connection& connection) {
  // IMMEDIATE takes the write lock now, so a competing writer makes begin fail instead of a later
  // statement.
  if (auto begun = run(connection, "BEGIN IMMEDIATE"); !begun) return std::move(begun).take_error();
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)run(*connection_, "ROLLBACK");
}

Result<void> Transaction::commit() {
  auto committed = run(*connection_, "COMMIT");
  if (committed) connection_ = nullptr;  // a failed COMMIT is still rolled back on destruction
  return committed;
}

}  // namespace corvel::history::sqlite
