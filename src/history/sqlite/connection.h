#pragma once
// One SQLite connection with a cache of prepared statements, reused for the life of the
// connection. Not thread-safe: the owner serialises every use (HistoryDb's lock).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "history/sqlite/statement.h"
#include "support/result.h"

struct sqlite3;

namespace corvel::history::sqlite {

class Connection {
 public:
  // Opens read-write, creating the file, URI names allowed, without SQLite's own mutex.
  // The error text is SQLite's description.
  static Result<Connection> open(const std::filesystem::path& file);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Runs every statement of `sql` in order; stops at the first failure.
  Result<void> execute_batch(const std::string& sql);

  // The cached statement for `sql`, prepared on first use; reset again when the Query ends.
  Result<Query> query(std::string_view sql);

  // Compiles `sql` once without caching or running it (schema probes).
  Result<void> check_compiles(const std::string& sql);

  // From now on every statement that would write fails with `why` before it runs.
  void refuse_writes(std::string why);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::string last_error() const;

 private:
  struct CloseDatabase {
    void operator()(sqlite3* db) const;
  };
  using StatementCache = std::map<std::string, StatementHandle, std::less<>>;

  explicit Connection(sqlite3* db);

  // Statements are finalised before the database is closed (members end in reverse order).
  std::unique_ptr<sqlite3, CloseDatabase> db_;
  std::unique_ptr<StatementCache> statements_;
  std::optional<std::string> refusal_;
};

}  // namespace corvel::history::sqlite
