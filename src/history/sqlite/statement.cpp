/*
 * Runs a prepared statement: values are bound, step moves from row to row, and the column readers
 * take values from the current row. Each reader checks the storage class first and returns an
 * error on a mismatch, where SQLite itself would convert. The statement is only borrowed, so
 * ending a Query makes it ready for the next user and leaves finalising to the StatementHandle.
 */
#include "history/sqlite/statement.h"

#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

namespace corvel::history::sqlite {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

void FinalizeStatement::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

// A moved-from Query holds null and has nothing to reset. Resetting alone keeps the bound values,
// so they are cleared too; otherwise the next run of a cached statement could see them.
Query::~Query() {
  if (statement_ == nullptr) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

Result<void> Query::checked(int code) const {
  if (code == SQLITE_OK) return success();
  return fail(sqlite3_errmsg(sqlite3_db_handle(statement_)));
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's string may end
// before the statement runs.
Result<void> Query::bind_one(int position, std::string_view value) {
  return checked(sqlite3_bind_text64(statement_, position, value.data(), value.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Query::bind_one(int position, std::int64_t value) {
  return checked(sqlite3_bind_int64(statement_, position, value));
}

Result<void> Query::bind_one(int position, double value) {
  return checked(sqlite3_bind_double(statement_, position, value));
}

Result<void> Query::bind_one(int position, std::nullopt_t) {
  return checked(sqlite3_bind_null(statement_, position));
}

Result<bool> Query::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(sqlite3_db_handle(statement_)));
}

// Any rows are stepped over and discarded, so a statement that does return some is still run to
// its end.
Result<void> Query::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::move(row).take_error();
    if (!*row) return success();
  }
}

bool Query::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// A NULL read as text from column 2, speaker, gives "Invalid column type Null at index: 2, name:
// speaker".
Error Query::column_type_error(int column) const {
  return fail(fmt::format("Invalid column type {} at index: {}, name: {}",
                          storage_class_name(sqlite3_column_type(statement_, column)), column,
                          sqlite3_column_name(statement_, column)));
}

Result<std::string> Query::text(int column) const {
  auto value = text_view(column);
  if (!value) return std::move(value).take_error();
  return std::string(*value);
}

// The type is checked before sqlite3_column_text, which may convert the value in place. The length
// is asked for after it, and keeps text with embedded zero bytes whole.
Result<std::string_view> Query::text_view(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return column_type_error(column);
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

Result<std::optional<std::string>> Query::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return std::move(value).take_error();
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Query::int64(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return column_type_error(column);
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

// Out of range is an error, not a truncation: 2147483647 passes, 2147483648 fails.
Result<std::int32_t> Query::int32(int column) const {
  auto value = int64(column);
  if (!value) return std::move(value).take_error();
  if (*value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    return fail(fmt::format("Integer {} out of range at index {}", *value, column));
  }
  return static_cast<std::int32_t>(*value);
}

Result<double> Query::real(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return column_type_error(column);
  return sqlite3_column_double(statement_, column);
}

}  // namespace corvel::history::sqlite
