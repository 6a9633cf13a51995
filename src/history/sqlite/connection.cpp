/*
 * Opens a SQLite database and compiles SQL for it in three ways: run at once and discarded, cached
 * for reuse, or only tested. Batches and cached queries both run through Query and share one
 * refusal, checked after compiling because only a compiled statement can tell whether it writes.
 * Two live Query objects for the same SQL would share one statement, so the first must end before
 * the second begins.
 */
#include "history/sqlite/connection.h"

#include <sqlite3.h>

namespace corvel::history::sqlite {

void Connection::CloseDatabase::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Connection::Connection(sqlite3* db) : db_(db), statements_(std::make_unique<StatementCache>()) {}

Result<Connection> Connection::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int code = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  Connection connection(db);  // owns the handle even when opening failed
  if (code != SQLITE_OK) {
    // The handle is null only when SQLite could not allocate it; the text then comes from the code
    // alone.
    return fail(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  }
  return connection;
}

Result<void> Connection::execute_batch(const std::string& sql) {
  const char* rest = sql.c_str();
  while (*rest != '\0') {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), rest, -1, &raw, &rest) != SQLITE_OK) return fail(last_error());
    if (raw == nullptr) continue;  // only blanks or a comment were left
    // Declared before run_once so that the Query resets the statement before this handle finalises
    // it.
    StatementHandle statement(raw);
    if (refusal_ && !sqlite3_stmt_readonly(raw)) return fail(*refusal_);
    Query run_once(statement.get());
    if (auto done = run_once.run(); !done) return done;
  }
  return success();
}

Result<Query> Connection::query(std::string_view sql) {
  auto found = statements_->find(sql);
  if (found == statements_->end()) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
      return fail(last_error());
    }
    found = statements_->emplace(std::string(sql), StatementHandle(raw)).first;
  }
  // Checked at each call, since the statement may have been cached before refuse_writes. SQLite
  // counts BEGIN IMMEDIATE as a write, so Transaction::begin is refused as well.
  if (refusal_ && !sqlite3_stmt_readonly(found->second.get())) return fail(*refusal_);
  return Query(found->second.get());
}

Result<void> Connection::check_compiles(const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  const int code = sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr);
  StatementHandle statement(raw);
  if (code != SQLITE_OK) return fail(last_error());
  return success();
}

void Connection::refuse_writes(std::string why) { refusal_ = std::move(why); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

std::string Connection::last_error() const { return sqlite3_errmsg(db_.get()); }

}  // namespace corvel::history::sqlite
