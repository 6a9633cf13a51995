// Listing and searching a history of 100,000 records: HistoryDb against the same statements run
// by the sqlite3 library alone on the same file. Each pair is reported as a ratio (ours / plain).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "history/history_db.h"
#include "support/paths.h"

namespace {

using corvel::history::HistoryDb;

constexpr int kRecords = 100'000;

struct Sqlite {
  sqlite3* db = nullptr;
  ~Sqlite() { sqlite3_close(db); }
};

struct Statement {
  sqlite3_stmt* statement = nullptr;
  ~Statement() { sqlite3_finalize(statement); }
};

// The database file and both ways into it, made once per run.
struct Fixture {
  std::filesystem::path root;
  std::shared_ptr<HistoryDb> history;
  Sqlite plain;

  ~Fixture() {
    history.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Deterministic words: "common" in every 20th record, "rare" in every 1000th.
std::string record_text(std::uint32_t n) {
  static const char* const kWords[] = {"meeting", "budget", "review", "plan", "team",
                                       "project", "update", "client", "design", "release",
                                       "schedule", "notes", "question", "answer", "today"};
  std::uint32_t state = n * 2654435761u + 1;
  std::string text;
  for (int i = 0; i < 40; ++i) {
    state = state * 1664525u + 1013904223u;
    text += kWords[(state >> 16) % 15];
    text += ' ';
  }
  if (n % 20 == 0) text += "common ";
  if (n % 1000 == 0) text += "rare ";
  return text;
}

bool build_database() {
  Fixture& f = fixture();
  std::string pattern = (std::filesystem::temp_directory_path() / "corvel-history-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return false;
  f.root = pattern;
  const auto paths = corvel::support::Paths::under(f.root);
  auto opened = HistoryDb::open(paths);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    return false;
  }
  f.history = *opened;
  const auto file = paths.app_data_dir() / "history.db";
  if (sqlite3_open(file.c_str(), &f.plain.db) != SQLITE_OK) return false;

  // One transaction, one prepared insert: the triggers fill the index as the app's inserts do.
  sqlite3_exec(f.plain.db, "BEGIN", nullptr, nullptr, nullptr);
  Statement insert;
  sqlite3_prepare_v2(f.plain.db,
                     "INSERT INTO records (id, created_at, audio_path, audio_copied, duration_secs, "
                     "language, model_id, full_text, is_edited) VALUES (?1, ?2, ?3, 0, 60.0, "
                     "'english', 'model', ?4, 0)",
                     -1, &insert.statement, nullptr);
  for (int n = 0; n < kRecords; ++n) {
    char id[40];
    char created[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    std::snprintf(created, sizeof created, "2026-01-01T00:00:00.%09dZ", n);
    const std::string text = record_text(static_cast<std::uint32_t>(n));
    sqlite3_bind_text(insert.statement, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.statement, 2, created, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.statement, 3, "/tmp/x.wav", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert.statement, 4, text.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert.statement) != SQLITE_DONE) return false;
    sqlite3_reset(insert.statement);
  }
  return sqlite3_exec(f.plain.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The plain side copies out the same columns HistoryDb does, into plain structs.
struct PlainSummary {
  std::string id, created_at, language, preview, status, source;
  double duration = 0;
};
struct PlainHit {
  std::string id, created_at, language, snippet;
  double duration = 0;
};

std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

std::vector<PlainSummary> plain_summaries(sqlite3_stmt* statement) {
  std::vector<PlainSummary> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    rows.push_back({column_text(statement, 0), column_text(statement, 1), column_text(statement, 3),
                    column_text(statement, 4), column_text(statement, 5), column_text(statement, 6),
                    sqlite3_column_double(statement, 2)});
  }
  sqlite3_reset(statement);
  return rows;
}

std::vector<PlainHit> plain_hits(sqlite3_stmt* statement) {
  std::vector<PlainHit> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    rows.push_back({column_text(statement, 0), column_text(statement, 1), column_text(statement, 3),
                    column_text(statement, 4), sqlite3_column_double(statement, 2)});
  }
  sqlite3_reset(statement);
  return rows;
}

constexpr const char* kListSql =
    "SELECT id, created_at, duration_secs, language, SUBSTR(full_text, 1, 100) as preview, "
    "COALESCE(status, 'completed'), COALESCE(source, 'recording') FROM records "
    "ORDER BY created_at DESC LIMIT ?1 OFFSET ?2";
constexpr const char* kSearchSql =
    "SELECT r.id, r.created_at, r.duration_secs, r.language, "
    "snippet(records_fts, 0, '<mark>', '</mark>', '...', 32) as snippet "
    "FROM records_fts JOIN records r ON records_fts.rowid = r.rowid "
    "WHERE records_fts MATCH ?1 ORDER BY rank LIMIT ?2";

void history_list(benchmark::State& state, int offset) {
  for (auto _ : state) {
    auto rows = fixture().history->list_records(50, offset);
    if (!rows || rows->size() != 50) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(rows);
  }
}

void plain_list(benchmark::State& state, int offset) {
  Statement list;
  sqlite3_prepare_v2(fixture().plain.db, kListSql, -1, &list.statement, nullptr);
  for (auto _ : state) {
    sqlite3_bind_int(list.statement, 1, 50);
    sqlite3_bind_int(list.statement, 2, offset);
    auto rows = plain_summaries(list.statement);
    if (rows.size() != 50) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(rows);
  }
}

void history_search(benchmark::State& state, const char* word) {
  for (auto _ : state) {
    auto rows = fixture().history->search_records(word);
    if (!rows || rows->empty()) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(rows);
  }
}

void plain_search(benchmark::State& state, const char* word) {
  Statement search;
  sqlite3_prepare_v2(fixture().plain.db, kSearchSql, -1, &search.statement, nullptr);
  const std::string quoted = std::string("\"") + word + "\"";  // the same match text ours binds
  for (auto _ : state) {
    sqlite3_bind_text(search.statement, 1, quoted.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(search.statement, 2, 20);
    auto rows = plain_hits(search.statement);
    if (rows.empty()) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(rows);
  }
}

// Prints every pair "name/history" and "name/plain" as one ratio of their median times after
// the table (run with --benchmark_repetitions=N for N samples of each).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio (HistoryDb / sqlite3 alone), %d records:\n", kRecords);
    for (const auto& [name, ours] : times_) {
      const auto slash = name.rfind("/history");
      if (slash == std::string::npos) continue;
      const auto plain = times_.find(name.substr(0, slash) + "/plain");
      if (plain == times_.end()) continue;
      std::printf("  %-22s %.2f\n", name.substr(0, slash).c_str(), median(ours) / median(plain->second));
    }
  }

 private:
  static double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  }

  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!build_database()) {
    std::fprintf(stderr, "could not build the benchmark database\n");
    return 1;
  }
  benchmark::RegisterBenchmark("list_first_page/history", history_list, 0);
  benchmark::RegisterBenchmark("list_first_page/plain", plain_list, 0);
  benchmark::RegisterBenchmark("list_page_1000/history", history_list, 50'000);
  benchmark::RegisterBenchmark("list_page_1000/plain", plain_list, 50'000);
  benchmark::RegisterBenchmark("search_common/history", history_search, "common");
  benchmark::RegisterBenchmark("search_common/plain", plain_search, "common");
  benchmark::RegisterBenchmark("search_rare/history", history_search, "rare");
  benchmark::RegisterBenchmark("search_rare/plain", plain_search, "rare");
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
