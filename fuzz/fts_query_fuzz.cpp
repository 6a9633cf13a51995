// The history search's query quoting on arbitrary text: whatever the user types, SQLite's FTS5
// must accept the quoted query: no syntax error, whatever quotes, operators or columns it holds.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "history/fts_query.h"

namespace {

sqlite3* database() {
  static sqlite3* db = [] {
    sqlite3* opened = nullptr;
    if (sqlite3_open(":memory:", &opened) != SQLITE_OK ||
        sqlite3_exec(opened, "CREATE VIRTUAL TABLE t USING fts5(body)", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
      std::abort();
    }
    return opened;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string_view::npos) return 0;  // not something a page can send
  const std::string query = corvel::history::quote_fts_terms(text);
  if (query.empty()) return 0;
  sqlite3* db = database();
  sqlite3_exec(db, "DELETE FROM t", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(body) VALUES (?1)", -1, &insert, nullptr);
  sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_step(insert);
  sqlite3_finalize(insert);

  sqlite3_stmt* search = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE t MATCH ?1", -1, &search, nullptr) !=
      SQLITE_OK) {
    std::abort();
  }
  sqlite3_bind_text(search, 1, query.data(), static_cast<int>(query.size()), SQLITE_TRANSIENT);
  const int step = sqlite3_step(search);
  if (step != SQLITE_ROW) {
    std::fprintf(stderr, "query %s refused: %s\n", query.c_str(), sqlite3_errmsg(db));
    std::abort();
  }
  sqlite3_finalize(search);
  return 0;
}
