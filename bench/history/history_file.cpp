/*
 * Fills a history database with repeatable synthetic records for measuring against. The database
 * is first opened through HistoryDb so that its tables exist, then the same file is reopened with
 * plain SQLite and the rows go in under one transaction. A record's id, timestamp and text all
 * derive from its number alone, so a caller can work out an id without a query.
 */
#include "history/history_file.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>

#include "history/history_db.h"

namespace corvel::bench {
namespace {

// Deterministic words, forty a record.
std::string record_text(std::uint32_t n) {
  static const char* const kWords[] = {"meeting", "budget", "review", "plan", "team",
                                       "project", "update", "client", "design", "release",
                                       "schedule", "notes", "question", "answer", "today"};
  std::uint32_t state = n * 2654435761u + 1;
  std::string text;
  for (int i = 0; i < 40; ++i) {
    state = state * 1664525u + 1013904223u;
    // The index comes from the upper half of the state, since the low bits of such a generator
    // repeat in short cycles.
    text += kWords[(state >> 16) % 15];
    text += ' ';
  }
  // Record 0 gets both words, and so does every multiple of 1000: 100,000 records give 5,000 with
  // "common" and 100 with "rare".
  if (n % 20 == 0) text += "common ";
  if (n % 1000 == 0) text += "rare ";
  return text;
}

bool insert_records(sqlite3* db, int records) {
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO records (id, created_at, audio_path, audio_copied, duration_secs, "
                     "language, model_id, full_text, is_edited) VALUES (?1, ?2, ?3, 0, 60.0, "
                     "'english', 'model', ?4, 0)",
                     -1, &insert, nullptr);
  // A failed prepare leaves the statement null, which skips the loop and leads to the rollback.
  bool inserted = insert != nullptr;
  for (int n = 0; inserted && n < records; ++n) {
    const std::string id = history_record_id(n);
    char created[40];
    // Zero padding to nine digits makes text order match number order: 42 gives
    // 00:00:00.000000042Z.
    std::snprintf(created, sizeof created, "2026-01-01T00:00:00.%09dZ", n);
    const std::string text = record_text(static_cast<std::uint32_t>(n));
    // SQLite copies the id, since the string dies with this pass while bindings outlive the reset.
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, created, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, "/tmp/x.wav", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, text.c_str(), -1, SQLITE_TRANSIENT);
    inserted = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (!inserted) std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
  // A successful rollback still returns false, through the final test.
  return sqlite3_exec(db, inserted ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && inserted;
}

}  // namespace

std::string history_record_id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

bool fill_history(const support::Paths& paths, int records) {
  {
    auto opened = history::HistoryDb::open(paths);  // the schema
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().c_str());
      return false;
    }
  }
  sqlite3* db = nullptr;
  const bool filled = sqlite3_open((paths.app_data_dir() / "history.db").c_str(), &db) == SQLITE_OK &&
                      insert_records(db, records);
  // Runs after a failed open too, as sqlite3_open usually hands back a handle even then.
  sqlite3_close(db);
  return filled;
}

}  // namespace corvel::bench
