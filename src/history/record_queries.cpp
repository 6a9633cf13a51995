// Records, segments and pins.
#include <algorithm>
#include <limits>

#include "history/fts_query.h"
#include "history/history_db_state.h"
#include "history/json_forms.h"
#include "history/query_helpers.h"
#include "support/log.h"

namespace corvel::history {
namespace {

using sqlite::Connection;
using sqlite::Row;

// Used when the caller gives no limit. A given one, even 0, is bound unchanged.
constexpr std::int32_t kDefaultListLimit = 50;
constexpr std::int32_t kDefaultSearchLimit = 20;

// Has three outcomes: an error, an empty optional when no row has the id, or the record.
// get_record and get_record_json both start here and add segments and pins themselves. The column
// numbers below count the SELECT list from 0, so a column added in the middle shifts all later
// reads. Null columns get a value from COALESCE: a null status reads as "completed" and a null
// source as "recording".
Result<std::optional<HistoryRecord>> read_record_row(Connection& db, const std::string& id) {
  constexpr const char* kFailure = "Failed to get record: ";
  auto query = db.query(
      "SELECT id, created_at, audio_path, audio_copied, duration_secs, language, model_id, "
      "full_text, is_edited, waveform, COALESCE(status, 'completed'), summary, summary_scenario, "
      "refined_text, COALESCE(source, 'recording'), COALESCE(refined_outdated, 0), transcription_error "
      "FROM records WHERE id = ?1");
  if (!query) return failed(kFailure, query.error());
  if (auto bound = query->bind(id); !bound) return failed(kFailure, bound.error());
  auto has_row = query->step();
  if (!has_row) return failed(kFailure, has_row.error());
  if (!*has_row) return std::optional<HistoryRecord>();

  Row row(*query);
  HistoryRecord record;
  record.id = row.text(0);
  record.created_at = row.text(1);
  record.audio_path = row.text(2);
  record.audio_copied = row.flag(3);
  record.duration_secs = row.real(4);
  record.language = row.text(5);
  record.model_id = row.text(6);
  record.full_text = row.text(7);
  record.is_edited = row.flag(8);
  // Text that cannot be parsed leaves the waveform empty instead of failing the call, so a bad
  // waveform does not make the transcript unreadable.
  if (auto waveform = row.optional_text(9)) record.waveform = parse_waveform_text(*waveform);
  record.status = row.text(10);
  record.summary = row.optional_text(11);
  record.summary_scenario = row.optional_text(12);
  record.refined_text = row.optional_text(13);
  record.source = row.text(14);
  record.refined_outdated = row.flag(15);
  record.transcription_error = row.optional_text(16);
  // One check covers all the column reads above, so the record must not be returned before it
  // passes.
  if (auto read = row.status(); !read) return failed(kFailure, read.error());
  return std::optional<HistoryRecord>(std::move(record));
}

// Shared by both segment readers, so a failing step or column gives the same message from
// get_record and get_record_json.
constexpr const char* kCollectSegments = "Failed to collect segments: ";

// Returns the query bound but not yet stepped. Both segment readers use it, which keeps the struct
// form and the text form in the same order: by start time, then by idx where times are equal. Two
// segments starting at 3.0 with idx 5 and 4 come out as 4, then 5.
Result<sqlite::Query> segments_query(Connection& db, const std::string& record_id) {
  auto query = db.query(
      "SELECT id, record_id, idx, start_time, end_time, text, speaker, COALESCE(is_edited, 0) "
      "FROM segments WHERE record_id = ?1 ORDER BY start_time, idx");
  if (!query) return failed("Failed to prepare segments query: ", query.error());
  if (auto bound = query->bind(record_id); !bound) {
    return failed("Failed to query segments: ", bound.error());
  }
  return query;
}

// An unreadable edit mark counts as unedited.
bool edit_mark(const sqlite::Query& query) {
  // Read from the query and not through Row, so a failure here does not show up in row.status()
  // and end the whole read.
  auto edited = query.int32(7);
  return edited && *edited != 0;
}

// Holds the segments as structs for callers that need data. append_segments_of writes the same
// rows as text.
Result<std::vector<Segment>> read_segments_of(Connection& db, const std::string& record_id) {
  auto query = segments_query(db, record_id);
  if (!query) return std::move(query).take_error();
  // The query is captured by reference because edit_mark reads the current row from it.
  // collect_rows checks the row's status before it keeps the segment.
  return collect_rows<Segment>(*query, kCollectSegments, [&](Row& row) {
    return Segment{row.int64(0),  row.text(1),         row.int32(2),
                   row.real(3),   row.real(4),         row.text(5),
                   row.optional_text(6), edit_mark(*query)};
  });
}

// Each segment row's JSON text, comma-separated, written as the row is stepped to: a long record
// has thousands, and none of them is held.
Result<void> append_segments_of(Connection& db, const std::string& record_id, std::string& out) {
  auto query = segments_query(db, record_id);
  if (!query) return std::move(query).take_error();
  // The flag is cleared after the first pass, so commas fall between objects and not before the
  // first. With no rows nothing is appended, and the brackets written by the caller give [].
  for (bool first = true;; first = false) {
    auto has_row = query->step();
    if (!has_row) return failed(kCollectSegments, has_row.error());
    if (!*has_row) return success();
    Row row(*query);
    // The text members are views of the current row, which SQLite invalidates at the next step.
    // They have to be written out within this pass, and the struct must not be kept.
    const SegmentFields segment{row.int64(0),  row.text_view(1),         row.int32(2),
                                row.real(3),   row.real(4),              row.text_view(5),
                                row.optional_text_view(6), edit_mark(*query)};
    // Checked before the append, so a row with an unreadable column adds no text. Objects from
    // earlier rows stay in out, and get_record_json drops the whole string on failure.
    if (auto read = row.status(); !read) return failed(kCollectSegments, read.error());
    if (!first) out += ',';
    append_json(out, segment);
  }
}

// Time alone orders the pins, so two pins at the same time have no fixed order between them.
Result<std::vector<Pin>> read_pins_of(Connection& db, const std::string& record_id) {
  auto query = db.query(
      "SELECT id, record_id, time_secs, label FROM pins WHERE record_id = ?1 ORDER BY time_secs");
  if (!query) return failed("Failed to prepare pins query: ", query.error());
  if (auto bound = query->bind(record_id); !bound) {
    return failed("Failed to query pins: ", bound.error());
  }
  return collect_rows<Pin>(*query, "Failed to collect pins: ", [](Row& row) {
    return Pin{row.int64(0), row.text(1), row.real(2), row.optional_text(3)};
  });
}

// The one insert for segments, used for new records and for tails. The caller chooses idx and the
// failure text. The id is not in the column list, so the database supplies it.
Result<void> insert_segment_row(Connection& db, const char* failure, const std::string& record_id,
                                std::int32_t idx, double start_time, double end_time,
                                const std::string& text, const std::optional<std::string>& speaker) {
  return run_statement(db, failure,
                       "INSERT INTO segments (record_id, idx, start_time, end_time, text, speaker) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       record_id, idx, start_time, end_time, text, speaker);
}

// Gives -1 for a record without segments, so the caller can add 1 in both cases and start an empty
// record at 0. An unknown record id also gives -1.
Result<std::int32_t> max_segment_idx(Connection& db, const std::string& record_id) {
  constexpr const char* kFailure = "Failed to query max segment idx: ";
  auto query = db.query("SELECT COALESCE(MAX(idx), -1) FROM segments WHERE record_id = ?1");
  if (!query) return failed(kFailure, query.error());
  if (auto bound = query->bind(record_id); !bound) return failed(kFailure, bound.error());
  auto has_row = query->step();
  if (!has_row) return failed(kFailure, has_row.error());
  // An aggregate without GROUP BY yields a row even when nothing matches, so a successful step
  // means there is a value to read.
  auto max = query->int32(0);
  if (!max) return failed(kFailure, max.error());
  return *max;
}

// Caps at the int32 maximum, where a plain cast would not keep the value. The caller must do its
// sum in 64 bits, or it would overflow before it gets here.
std::int32_t saturating_idx(std::int64_t value) {
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

// Numbers the tail on from the record's highest idx and inserts it; the caller's transaction
// makes the read and the inserts one step.
Result<std::int32_t> insert_tail(Connection& db, const std::string& record_id,
                                 const std::vector<TranscriptionSegment>& tail) {
  auto max = max_segment_idx(db, record_id);
  if (!max) return max;
  // Widened before the addition because the highest idx may already be the int32 maximum. With a
  // highest idx of 4 and three pieces, first is 5 and the pieces get 5, 6 and 7. In an empty
  // record they get 0, 1 and 2.
  const std::int32_t first = saturating_idx(std::int64_t{*max} + 1);
  for (std::size_t position = 0; position < tail.size(); ++position) {
    const TranscriptionSegment& piece = tail[position];
    const std::int32_t idx = saturating_idx(std::int64_t{first} + static_cast<std::int64_t>(position));
    if (auto inserted = insert_segment_row(db, "Failed to insert tail segment: ", record_id, idx,
                                           piece.start, piece.end, piece.text, piece.speaker);
        !inserted) {
      return std::move(inserted).take_error();
    }
  }
  // Also returned for an empty tail, where it is the index a next piece would get and not one that
  // was stored.
  return first;
}

}  // namespace

// The record is read first, so an unknown id returns an empty optional without running the other
// two queries. A failure in any of the three reads returns the error and no partial record.
Result<std::optional<HistoryRecordFull>> HistoryDb::get_record(const std::string& id) {
  return with_connection(*state_, [&](Connection& db) -> Result<std::optional<HistoryRecordFull>> {
    auto record = read_record_row(db, id);
    if (!record) return std::move(record).take_error();
    if (!*record) return std::optional<HistoryRecordFull>();
    auto segments = read_segments_of(db, id);
    if (!segments) return std::move(segments).take_error();
    auto pins = read_pins_of(db, id);
    if (!pins) return std::move(pins).take_error();
    return std::optional<HistoryRecordFull>(
        HistoryRecordFull{std::move(**record), std::move(*segments), std::move(*pins)});
  });
}

// Gives the content of to_json for a full record, but moves segments from row to string without a
// struct list or a Json tree. The order is fixed: the record's fields left open, the segments, the
// pins, the last brace. The result has the shape {"id":"r1",...,"segments":[...],"pins":[]}.
Result<std::string> HistoryDb::get_record_json(const std::string& id) {
  return with_connection(*state_, [&](Connection& db) -> Result<std::string> {
    auto record = read_record_row(db, id);
    if (!record) return std::move(record).take_error();
    // A missing record is the JSON value null and not an error, matching the empty optional of
    // get_record.
    if (!*record) return std::string("null");
    std::string out = open_record_json_text(std::move(**record));
    out += ",\"segments\":[";
    if (auto written = append_segments_of(db, id, out); !written) {
      return std::move(written).take_error();
    }
    auto pins = read_pins_of(db, id);
    if (!pins) return std::move(pins).take_error();
    // Closes the segment array opened above. An error return before this point discards the
    // unfinished string.
    out += "],\"pins\":";
    out += dump_json(to_json_array(*pins));
    out += '}';
    return out;
  });
}

// Newest first, comparing created_at as stored. A limit of 50 with an offset of 50 gives the
// second page. The preview is cut to 100 characters in the query, so the full texts are not copied
// into the summaries.
Result<std::vector<HistoryRecordSummary>> HistoryDb::list_records(std::optional<std::int32_t> limit,
                                                                  std::optional<std::int32_t> offset) {
  return with_connection(*state_, [&](Connection& db) -> Result<std::vector<HistoryRecordSummary>> {
    auto query = db.query(
        "SELECT id, created_at, duration_secs, language, SUBSTR(full_text, 1, 100) as preview, "
        "COALESCE(status, 'completed'), COALESCE(source, 'recording'), transcription_error "
        "FROM records "
        "ORDER BY created_at DESC LIMIT ?1 OFFSET ?2");
    if (!query) return failed("Failed to prepare list query: ", query.error());
    // The values fill the numbered placeholders in order, limit first and offset second. Without
    // an offset the list starts at the newest record.
    if (auto bound = query->bind(limit.value_or(kDefaultListLimit), offset.value_or(0)); !bound) {
      return failed("Failed to query records: ", bound.error());
    }
    return collect_rows<HistoryRecordSummary>(*query, "Failed to collect records: ", [](Row& row) {
      return HistoryRecordSummary{row.text(0), row.text(1), row.real(2), row.text(3),
                                  row.text(4), row.text(5), row.text(6), row.optional_text(7)};
    });
  });
}

// Full-text search with the best match first, by the index's own rank. Hits are joined to records
// by rowid, so an index row has to carry the rowid of its record for the hit to appear.
Result<std::vector<SearchResult>> HistoryDb::search_records(const std::string& query_text,
                                                            std::optional<std::int32_t> limit) {
  const std::string match = quote_fts_terms(query_text);
  // With no terms to look for, the answer is an empty list and the database is not used.
  if (match.empty()) return std::vector<SearchResult>();
  return with_connection(*state_, [&](Connection& db) -> Result<std::vector<SearchResult>> {
    // The snippet comes from column 0 of the index, with matches wrapped in mark tags, dots where
    // text was cut, and at most 32 tokens.
    auto query = db.query(
        "SELECT r.id, r.created_at, r.duration_secs, r.language, "
        "snippet(records_fts, 0, '<mark>', '</mark>', '...', 32) as snippet "
        "FROM records_fts JOIN records r ON records_fts.rowid = r.rowid "
        "WHERE records_fts MATCH ?1 ORDER BY rank LIMIT ?2");
    if (!query) return failed("Failed to prepare search query: ", query.error());
    if (auto bound = query->bind(match, limit.value_or(kDefaultSearchLimit)); !bound) {
      return failed("Failed to search records: ", bound.error());
    }
    return collect_rows<SearchResult>(*query, "Failed to collect search results: ", [](Row& row) {
      return SearchResult{row.text(0), row.text(1), row.real(2), row.text(3), row.text(4)};
    });
  });
}

Result<std::int64_t> HistoryDb::get_record_count() {
  return with_connection(*state_, [&](Connection& db) -> Result<std::int64_t> {
    constexpr const char* kFailure = "Failed to count records: ";
    // Kept by the schema's triggers: no scan of the records.
    auto query = db.query("SELECT records FROM record_count");
    if (!query) return failed(kFailure, query.error());
    auto has_row = query->step();
    if (!has_row) return failed(kFailure, has_row.error());
    // The count is a stored row, so finding none is an error. It does not mean zero records, which
    // would be a row holding 0.
    if (!*has_row) return fail(std::string(kFailure) + "the stored count is missing");
    auto count = query->int64(0);
    if (!count) return failed(kFailure, count.error());
    return *count;
  });
}

// Stores the record and its segments in one transaction, so a failing segment insert returns
// before the commit and no half-filled record is made permanent. Segments are filed under
// record.id and get new ids. The id and record_id they carry are not used.
Result<void> HistoryDb::create_record(const HistoryRecord& record,
                                      const std::vector<Segment>& segments) {
  return with_connection(*state_, [&](Connection& db) -> Result<void> {
    constexpr const char* kFailure = "Failed to insert record: ";
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return failed(kFailure, transaction.error());
    std::optional<std::string> waveform;
    // Stays empty when the record has no waveform. Otherwise it holds the array text that
    // read_record_row parses again.
    if (record.waveform) waveform = waveform_text(*record.waveform);
    // The values follow ?1 to ?14 in order, so a new column needs its name, placeholder and value
    // at the same position in all three lists. The two flags are bound as the integers 0 or 1.
    if (auto inserted = run_statement(
            db, kFailure,
            "INSERT INTO records (id, created_at, audio_path, audio_copied, duration_secs, "
            "language, model_id, full_text, is_edited, waveform, status, source, refined_text, "
            "transcription_error) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
            record.id, record.created_at, record.audio_path, std::int32_t{record.audio_copied},
            record.duration_secs, record.language, record.model_id, record.full_text,
            std::int32_t{record.is_edited}, waveform, record.status, record.source,
            record.refined_text, record.transcription_error);
        !inserted) {
      return inserted;
    }
    for (const Segment& segment : segments) {
      if (auto inserted = insert_segment_row(db, "Failed to insert segment: ", record.id,
                                             segment.idx, segment.start_time, segment.end_time,
                                             segment.text, segment.speaker);
          !inserted) {
        return inserted;
      }
    }
    return commit(*transaction, kFailure);
  });
}

// An id without a row deletes nothing and still succeeds, because run_statement does not look at
// the number of changed rows. The audio file is left to delete_history_record.
Result<void> HistoryDb::delete_record(const std::string& id) {
  return with_connection(*state_, [&](Connection& db) {
    return run_statement(db, "Failed to delete record: ", "DELETE FROM records WHERE id = ?1", id);
  });
}

// Sets refined_outdated to 1 when a refined text exists, since the text beside it has now changed,
// and to 0 when there is none to be outdated. The refined text itself is kept.
Result<void> HistoryDb::update_record_text(const std::string& id, const std::string& text) {
  return with_connection(*state_, [&](Connection& db) {
    return run_statement(db, "Failed to update record: ",
                         "UPDATE records SET full_text = ?1, is_edited = 1, "
                         "refined_outdated = refined_text IS NOT NULL WHERE id = ?2",
                         text, id);
  });
}

// Changes a segment and, when record_text is given, the text of its record in the same
// transaction, so the two cannot be stored apart. The caller supplies the complete record text, as
// nothing here rebuilds it from the segments. Without it the record's row, including its flags,
// stays as it was.
Result<void> HistoryDb::update_segment_text(std::int64_t segment_id, const std::string& text,
                                            const std::optional<std::string>& record_text) {
  return with_connection(*state_, [&](Connection& db) -> Result<void> {
    constexpr const char* kFailure = "Failed to update segment: ";
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return failed(kFailure, transaction.error());
    if (auto updated = run_statement(db, kFailure,
                                     "UPDATE segments SET text = ?1, is_edited = 1 WHERE id = ?2",
                                     text, segment_id);
        !updated) {
      return updated;
    }
    // Has to come straight after the segment update: SQLite's change count belongs to the latest
    // statement that changed rows, and the record update would replace it. Returning here skips
    // both that update and the commit.
    if (db.changes() == 0) return fail(fmt::format("Segment {} not found", segment_id));
    // The record is looked up through the segment, so the caller need not know its id. The flags
    // are set as in update_record_text.
    if (record_text) {
      if (auto updated = run_statement(
              db, "Failed to update record: ",
              "UPDATE records SET full_text = ?1, is_edited = 1, "
              "refined_outdated = refined_text IS NOT NULL "
              "WHERE id = (SELECT record_id FROM segments WHERE id = ?2)",
              *record_text, segment_id);
          !updated) {
        return updated;
      }
    }
    return commit(*transaction, kFailure);
  });
}

// One statement writes both columns, so a new summary does not stand beside the scenario of an
// earlier one.
Result<void> HistoryDb::save_summary(const std::string& id, const std::string& summary,
                                     const std::string& scenario) {
  return with_connection(*state_, [&](Connection& db) {
    return run_statement(db, "Failed to save summary: ",
                         "UPDATE records SET summary = ?1, summary_scenario = ?2 WHERE id = ?3",
                         summary, scenario, id);
  });
}

// A newly saved refined text counts as current, so the mark is cleared in the same statement. It
// returns when update_record_text or update_segment_text next changes the record's text.
Result<void> HistoryDb::save_refined_text(const std::string& id, const std::string& refined_text) {
  return with_connection(*state_, [&](Connection& db) {
    return run_statement(db, "Failed to save refined text: ",
                         "UPDATE records SET refined_text = ?1, refined_outdated = 0 WHERE id = ?2",
                         refined_text, id);
  });
}

// A snapshot for the caller. The tail methods do not take it as input but read the highest idx
// again inside their own transaction.
Result<std::int32_t> HistoryDb::get_max_segment_idx(const std::string& id) {
  return with_connection(*state_, [&](Connection& db) { return max_segment_idx(db, id); });
}

// Adds segments and leaves the record's own row alone, so its text and status do not change.
// Returns the index of the first new segment, from which the caller can work out the rest.
Result<std::int32_t> HistoryDb::append_tail_segments(const std::string& id,
                                                     const std::vector<TranscriptionSegment>& tail) {
  return with_connection(*state_, [&](Connection& db) -> Result<std::int32_t> {
    constexpr const char* kFailure = "Failed to insert tail segment: ";
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return failed(kFailure, transaction.error());
    auto first = insert_tail(db, id, tail);
    if (!first) return first;
    // Committed before the log line, so the message stands for stored rows.
    if (auto committed = commit(*transaction, kFailure); !committed) {
      return std::move(committed).take_error();
    }
    log::info(log::target::kHistory,
              "Appended {} tail segments for record {} (no full_text update)", tail.size(), id);
    return first;
  });
}

// Updates the record and adds the tail in one transaction, so a record does not become "completed"
// with its last segments missing. The CASE has no ELSE and gives null when it does not match: a
// full_text of "hello" clears transcription_error, while an empty one or one of spaces keeps the
// earlier reason.
Result<std::int32_t> HistoryDb::complete_record_tail(const std::string& id,
                                                     const std::string& full_text,
                                                     const std::vector<TranscriptionSegment>& tail) {
  return with_connection(*state_, [&](Connection& db) -> Result<std::int32_t> {
    constexpr const char* kFailure = "Failed to update record: ";
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return failed(kFailure, transaction.error());
    // A text that arrives after all leaves no reason why there is none.
    if (auto updated = run_statement(
            db, kFailure,
            "UPDATE records SET full_text = ?1, status = 'completed', transcription_error = "
            "CASE WHEN TRIM(?1) = '' THEN transcription_error END WHERE id = ?2",
            full_text, id);
        !updated) {
      return std::move(updated).take_error();
    }
    // The indices continue from the segments already stored; the new full_text has no effect on
    // them.
    auto first = insert_tail(db, id, tail);
    if (!first) return first;
    if (auto committed = commit(*transaction, kFailure); !committed) {
      return std::move(committed).take_error();
    }
    log::info(log::target::kHistory, "Completed record tail: id={}, appended {} segments", id,
              tail.size());
    return first;
  });
}

// Returns the new pin's id, the value remove_pin expects.
Result<std::int64_t> HistoryDb::add_pin(const std::string& record_id,
                                        const std::optional<std::string>& label, double time_secs) {
  return with_connection(*state_, [&](Connection& db) -> Result<std::int64_t> {
    if (auto inserted =
            run_statement(db, "Failed to add pin: ",
                          "INSERT INTO pins (record_id, time_secs, label) VALUES (?1, ?2, ?3)",
                          record_id, time_secs, label);
        !inserted) {
      return std::move(inserted).take_error();
    }
    // Read within the same connection call as the insert, because SQLite keeps this value per
    // connection and a later insert would replace it.
    return db.last_insert_rowid();
  });
}

// Removing a pin that is already gone also succeeds.
Result<void> HistoryDb::remove_pin(std::int64_t pin_id) {
  return with_connection(*state_, [&](Connection& db) {
    return run_statement(db, "Failed to remove pin: ", "DELETE FROM pins WHERE id = ?1", pin_id);
  });
}

// Tells whether a record's row holds exactly this path. The strings are compared as stored, so
// another spelling of the same file does not match. The errors inside carry no prefix because they
// do not leave this method.
bool HistoryDb::is_record_audio_path(const std::string& path) {
  auto found = with_connection(*state_, [&](Connection& db) -> Result<bool> {
    auto query = db.query("SELECT 1 FROM records WHERE audio_path = ?1 LIMIT 1");
    if (!query) return std::move(query).take_error();
    if (auto bound = query->bind(path); !bound) return std::move(bound).take_error();
    return query->step();
  });
  // A failed query answers false, the same as an unknown path, so a caller cannot tell the two
  // apart.
  return found && *found;
}

}  // namespace corvel::history
