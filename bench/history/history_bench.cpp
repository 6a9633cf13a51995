// Listing and searching a history of 100,000 records, and opening a long and a short record in
// it: HistoryDb against the same statements run by the sqlite3 library alone on the same file.
// Each pair is measured in interleaved repetitions and printed as a ratio (ours / plain) with
// its spread. Run: history_bench [repetitions].
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "history/history_db.h"
#include "history/json_forms.h"
#include "ratio.h"
#include "shell/bridge.h"
#include "support/heap.h"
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

// The reply text get_history_record sends: the record's JSON inside {"ok": ...}.
std::string history_open(const std::string& id) {
  auto text = fixture().history->get_record_json(id);
  if (!text) return {};
  return corvel::shell::bridge_reply(corvel::JsonText{std::move(*text)});
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_number(std::string& out, double value) {
  char number[32];
  std::snprintf(number, sizeof number, "%.17g", value);
  out += number;
}

// The same rows read by sqlite3 alone and written as JSON text by hand: the least such a reply
// can cost.
std::string plain_open(sqlite3_stmt* segments, const std::string& id) {
  std::string out = "{\"ok\":{\"id\":";
  append_json_string(out, id);
  out += ",\"segments\":[";
  sqlite3_bind_text(segments, 1, id.c_str(), -1, SQLITE_STATIC);
  bool first = true;
  while (sqlite3_step(segments) == SQLITE_ROW) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    out += std::to_string(sqlite3_column_int64(segments, 0));
    out += ",\"recordId\":";
    append_json_string(out, column_text(segments, 1));
    out += ",\"idx\":";
    out += std::to_string(sqlite3_column_int(segments, 2));
    out += ",\"startTime\":";
    append_number(out, sqlite3_column_double(segments, 3));
    out += ",\"endTime\":";
    append_number(out, sqlite3_column_double(segments, 4));
    out += ",\"text\":";
    append_json_string(out, column_text(segments, 5));
    out += ",\"speaker\":";
    if (sqlite3_column_type(segments, 6) == SQLITE_NULL) out += "null";
    else append_json_string(out, column_text(segments, 6));
    out += ",\"isEdited\":";
    out += sqlite3_column_int(segments, 7) != 0 ? "true" : "false";
    out += '}';
  }
  sqlite3_reset(segments);
  out += "]}}";
  return out;
}

// A stored record of `count` segments of about ten words, as the live loop cuts them.
std::string store_record(int count) {
  corvel::history::HistoryRecord record;
  char id[40];
  std::snprintf(id, sizeof id, "10000000-0000-4000-8000-%012d", count);
  record.id = id;
  record.created_at = "2026-01-02T00:00:00.000Z";
  record.audio_path = "/tmp/x.wav";
  record.duration_secs = count * 5.4;
  record.language = "english";
  record.model_id = "model";
  std::vector<corvel::history::Segment> segments;
  for (int i = 0; i < count; ++i) {
    corvel::history::Segment segment;
    segment.idx = i;
    segment.start_time = i * 5.4;
    segment.end_time = i * 5.4 + 5.0;
    segment.text = "This is sentence number " + std::to_string(i) + " of the record, said once.";
    record.full_text += segment.text + ' ';
    segments.push_back(std::move(segment));
  }
  if (!fixture().history->create_record(record, segments)) return {};
  return record.id;
}

// Seconds for `times` runs of `work`, which must return something that is not empty.
double cost(int times, const std::function<bool()>& work) {
  return corvel::bench::seconds_of([&] {
    for (int i = 0; i < times; ++i) {
      if (!work()) {
        std::fprintf(stderr, "a benchmark step failed\n");
        std::exit(1);
      }
    }
  });
}

constexpr const char* kSegmentsSql =
    "SELECT id, record_id, idx, start_time, end_time, text, speaker, COALESCE(is_edited, 0) "
    "FROM segments WHERE record_id = ?1 ORDER BY start_time, idx";

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 15;
  // The heap as the application keeps it.
  corvel::support::keep_heap_slack();
  if (!build_database()) {
    std::fprintf(stderr, "could not build the benchmark database\n");
    return 1;
  }
  sqlite3* db = fixture().plain.db;
  Statement list, search, segments;
  sqlite3_prepare_v2(db, kListSql, -1, &list.statement, nullptr);
  sqlite3_prepare_v2(db, kSearchSql, -1, &search.statement, nullptr);
  sqlite3_prepare_v2(db, kSegmentsSql, -1, &segments.statement, nullptr);
  const std::string short_record = store_record(11);   // about a minute
  const std::string long_record = store_record(2000);  // about three hours
  if (short_record.empty() || long_record.empty()) return 1;

  std::printf("HistoryDb / sqlite3 alone, %d records, %d interleaved repetitions:\n", kRecords, repetitions);
  auto pair = [&](const char* name, int times, std::function<bool()> ours, std::function<bool()> plain, double goal) {
    corvel::bench::print_ratio(name, corvel::bench::interleaved_ratio(repetitions, [&] { return cost(times, plain); },
                                                                      [&] { return cost(times, ours); }),
                               goal);
  };
  auto listed = [&](int offset) {
    return [&, offset] {
      sqlite3_bind_int(list.statement, 1, 50);
      sqlite3_bind_int(list.statement, 2, offset);
      return plain_summaries(list.statement).size() == 50;
    };
  };
  auto found = [&](const char* word) {
    return [&, word] {
      const std::string quoted = std::string("\"") + word + "\"";  // the same match text ours binds
      sqlite3_bind_text(search.statement, 1, quoted.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(search.statement, 2, 20);
      return !plain_hits(search.statement).empty();
    };
  };
  pair("list, first page", 200, [] { auto rows = fixture().history->list_records(50, 0); return rows && rows->size() == 50; },
       listed(0), 1.25);
  pair("list, page 1000", 20, [] { auto rows = fixture().history->list_records(50, 50'000); return rows && rows->size() == 50; },
       listed(50'000), 1.25);
  pair("search, common word", 20, [] { auto rows = fixture().history->search_records("common"); return rows && !rows->empty(); },
       found("common"), 1.25);
  pair("search, rare word", 200, [] { auto rows = fixture().history->search_records("rare"); return rows && !rows->empty(); },
       found("rare"), 1.25);
  // Opening a record: the read and the reply text of get_history_record against the same rows
  // read and written by hand, the least such a reply can cost. Its goal is the record page's
  // (bench/pages): this prints where the core's part of it goes.
  auto open_pair = [&](const char* name, int times, const std::string& id, int count) {
    std::vector<double> ours;
    const corvel::bench::Spread ratio = corvel::bench::interleaved_ratio(
        repetitions, [&] { return cost(times, [&] { return !plain_open(segments.statement, id).empty(); }); },
        [&] {
          const double seconds = cost(times, [&] { return !history_open(id).empty(); });
          ours.push_back(seconds / times);
          return seconds;
        });
    const corvel::bench::Spread took = corvel::bench::spread_of(ours);
    std::printf("%-40s %.2fx (min %.2f, max %.2f) of sqlite3 writing it by hand; %.2f ms, %.2f us a segment\n", name,
                ratio.median, ratio.min, ratio.max, took.median * 1e3, took.median * 1e6 / count);
  };
  open_pair("open a 1-minute record (11 segments)", 200, short_record, 11);
  open_pair("open a 3-hour record (2,000 segments)", 5, long_record, 2000);
  return 0;
}
