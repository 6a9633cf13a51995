// Listing, counting and searching a history of 100,000 records, and opening a short, a long and a
// word-level record in it: HistoryDb against the same statements run by the sqlite3 library alone on the same file.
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
#include "history/history_file.h"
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

bool build_database() {
  Fixture& f = fixture();
  std::string pattern = (std::filesystem::temp_directory_path() / "corvel-history-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return false;
  f.root = pattern;
  const auto paths = corvel::support::Paths::under(f.root);
  if (!corvel::bench::fill_history(paths, kRecords)) return false;
  auto opened = HistoryDb::open(paths);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    return false;
  }
  f.history = *opened;
  return sqlite3_open((paths.app_data_dir() / "history.db").c_str(), &f.plain.db) == SQLITE_OK;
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

// A stored record of `count` segments: of about ten words each, as the live loop cuts them, or of
// one word each, as an aligned file stores them (27,000 for three hours).
std::string store_record(int count, bool word_level = false) {
  corvel::history::HistoryRecord record;
  char id[40];
  std::snprintf(id, sizeof id, "%d0000000-0000-4000-8000-%012d", word_level ? 2 : 1, count);
  record.id = id;
  record.created_at = "2026-01-02T00:00:00.000Z";
  record.audio_path = "/tmp/x.wav";
  const double step = word_level ? 0.4 : 5.4;
  record.duration_secs = count * step;
  record.language = "english";
  record.model_id = "model";
  std::vector<corvel::history::Segment> segments;
  for (int i = 0; i < count; ++i) {
    corvel::history::Segment segment;
    segment.idx = i;
    segment.start_time = i * step;
    segment.end_time = i * step + step * 0.9;
    segment.text = word_level ? std::string(i ? " word" : "word") + (i % 12 == 11 ? "." : "")
                              : "This is sentence number " + std::to_string(i) + " of the record, said once.";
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
  const std::string word_record = store_record(27'000, true);  // three hours, one segment a word
  if (short_record.empty() || long_record.empty() || word_record.empty()) return 1;

  std::printf("HistoryDb / sqlite3 alone, %d records, %d interleaved repetitions:\n", kRecords, repetitions);
  // Each line also gives what one call of ours takes: one that takes longer than a frame must run
  // off the main thread (its command is async).
  auto pair = [&](const char* name, int times, std::function<bool()> ours, std::function<bool()> plain, double goal) {
    std::vector<double> each;
    corvel::bench::print_ratio(name, corvel::bench::interleaved_ratio(repetitions, [&] { return cost(times, plain); },
                                                                      [&] {
                                                                        const double seconds = cost(times, ours);
                                                                        each.push_back(seconds / times);
                                                                        return seconds;
                                                                      }),
                               goal);
    const double ms = corvel::bench::spread_of(each).median * 1e3;
    std::printf("  %.3f ms a call%s\n", ms, ms > 1000.0 / 60 ? " (longer than a frame)" : "");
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
  // The count the history list reloads with: kept beside the rows, against counting them.
  Statement count;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM records", -1, &count.statement, nullptr);
  pair("count (kept) / COUNT(*) of the rows", 20, [] { auto counted = fixture().history->get_record_count(); return counted && *counted > 0; },
       [&] {
         const bool counted = sqlite3_step(count.statement) == SQLITE_ROW && sqlite3_column_int64(count.statement, 0) > 0;
         sqlite3_reset(count.statement);
         return counted;
       },
       0.5);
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
  open_pair("open a 3-hour word-level record (27,000)", 2, word_record, 27'000);
  return 0;
}
