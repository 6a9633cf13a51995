#pragma once
// A history database in a fresh temporary data folder, plus direct SQL access to the same file
// for setting up what the API cannot (old layouts, refusing triggers) and for checks.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "history/history_db.h"
#include "support/paths.h"
#include "support/temp_folder.h"

namespace corvel::test {

// "00000000-0000-4000-8000-00000000000n": valid, lower-case and ordered by n.
inline std::string record_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

inline history::HistoryRecord sample_record(const std::string& id,
                                            const std::string& created_at = "2026-01-01T00:00:00Z",
                                            const std::string& text = "hello world") {
  history::HistoryRecord record;
  record.id = id;
  record.created_at = created_at;
  record.audio_path = "/recordings/" + id + ".wav";
  record.audio_copied = false;
  record.duration_secs = 12.5;
  record.language = "english";
  record.model_id = "model-a";
  record.full_text = text;
  return record;
}

inline history::Segment sample_segment(std::int32_t idx, double start, const std::string& text) {
  history::Segment segment;
  segment.record_id = "ignored";
  segment.idx = idx;
  segment.start_time = start;
  segment.end_time = start + 1;
  segment.text = text;
  return segment;
}

// A second connection to a database file, for set-up and checks the API does not offer.
class RawDatabase {
 public:
  explicit RawDatabase(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    db_.reset(db);
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    sqlite3_free(message);
  }

  // The first column of the first row as text ("NULL" for a null, "" for no row).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_.get());
      return "";
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
    if (sqlite3_step(raw) != SQLITE_ROW) return "";
    if (sqlite3_column_type(raw, 0) == SQLITE_NULL) return "NULL";
    return reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  }

  // Every value of the query's first column, joined by commas.
  std::string column(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_.get());
      return "";
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
    std::string joined;
    while (sqlite3_step(raw) == SQLITE_ROW) {
      if (!joined.empty()) joined += ",";
      const auto* text = sqlite3_column_text(raw, 0);
      joined += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    return joined;
  }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

class HistoryDbTest : public ::testing::Test {
 protected:
  std::shared_ptr<history::HistoryDb> open_db() {
    auto opened = history::HistoryDb::open(paths);
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : nullptr;
  }
  std::filesystem::path db_file() const { return paths.app_data_dir() / "history.db"; }
  RawDatabase raw() const { return RawDatabase(db_file()); }

  void store(const history::HistoryRecord& record, const std::vector<history::Segment>& segments = {}) {
    auto stored = db->create_record(record, segments);
    ASSERT_TRUE(stored) << stored.error();
  }

  TempFolder folder;
  support::Paths paths = support::Paths::under(folder.path());
  std::shared_ptr<history::HistoryDb> db = open_db();
};

}  // namespace corvel::test
