/*
 * Builds and checks the table layout of a history database. create_tables holds all the steps that
 * make tables, columns, triggers and indexes, and can be run again on a finished file.
 * apply_schema runs it on the file, then uses user_version to decide whether the search index must
 * be filled. newer_schema runs it on a throwaway in-memory database and compares the file's
 * columns with the result, writing nothing to the file. Ask newer_schema first: apply_schema does
 * not refuse a later layout, and has already run create_tables by the time it reads the version.
 */
#include "history/schema.h"

#include <array>
#include <set>

#include <fmt/format.h>

#include "history/sqlite/transaction.h"

namespace corvel::history {
namespace {

// records_fts keeps only the search index and takes the text itself from records by rowid, so the
// triggers must carry each change over. FTS5 finds the entries to remove from the text given with
// 'delete', which must be the old text exactly as indexed; an update therefore deletes the old
// text, then inserts the new. The foreign_keys setting belongs to the connection and is not stored
// in the file: without it a deleted record would leave its segments and pins behind.
const char* const kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS records (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    audio_path TEXT NOT NULL,
    audio_copied INTEGER DEFAULT 1,
    duration_secs REAL NOT NULL,
    language TEXT NOT NULL,
    model_id TEXT NOT NULL,
    full_text TEXT NOT NULL,
    is_edited INTEGER DEFAULT 0,
    waveform TEXT
);
CREATE TABLE IF NOT EXISTS segments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_id TEXT NOT NULL,
    idx INTEGER NOT NULL,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    text TEXT NOT NULL,
    FOREIGN KEY (record_id) REFERENCES records(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS pins (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_id TEXT NOT NULL,
    time_secs REAL NOT NULL,
    label TEXT,
    FOREIGN KEY (record_id) REFERENCES records(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_segments_record ON segments(record_id);
CREATE INDEX IF NOT EXISTS idx_pins_record ON pins(record_id);
CREATE INDEX IF NOT EXISTS idx_records_created ON records(created_at DESC);
CREATE VIRTUAL TABLE IF NOT EXISTS records_fts USING fts5(
    full_text,
    content='records',
    content_rowid='rowid'
);
CREATE TRIGGER IF NOT EXISTS records_ai AFTER INSERT ON records BEGIN
    INSERT INTO records_fts(rowid, full_text) VALUES (new.rowid, new.full_text);
END;
CREATE TRIGGER IF NOT EXISTS records_ad AFTER DELETE ON records BEGIN
    INSERT INTO records_fts(records_fts, rowid, full_text) VALUES('delete', old.rowid, old.full_text);
END;
CREATE TRIGGER IF NOT EXISTS records_au AFTER UPDATE ON records BEGIN
    INSERT INTO records_fts(records_fts, rowid, full_text) VALUES('delete', old.rowid, old.full_text);
    INSERT INTO records_fts(rowid, full_text) VALUES (new.rowid, new.full_text);
END;
PRAGMA foreign_keys = ON;
)sql";

// A database that already has a column reports a duplicate column; that step is skipped.
constexpr std::array<const char*, 10> kColumnMigrations = {
    "ALTER TABLE records ADD COLUMN waveform TEXT",
    "ALTER TABLE segments ADD COLUMN speaker TEXT",
    "ALTER TABLE records ADD COLUMN status TEXT DEFAULT 'completed'",
    "ALTER TABLE records ADD COLUMN summary TEXT",
    "ALTER TABLE records ADD COLUMN summary_scenario TEXT",
    "ALTER TABLE records ADD COLUMN refined_text TEXT",
    "ALTER TABLE records ADD COLUMN source TEXT DEFAULT 'recording'",
    "ALTER TABLE segments ADD COLUMN is_edited INTEGER DEFAULT 0",
    "ALTER TABLE records ADD COLUMN refined_outdated INTEGER DEFAULT 0",
    "ALTER TABLE records ADD COLUMN transcription_error TEXT",
};

// IF NOT EXISTS leaves an older chat_messages table as it stands, without metadata if it had none;
// create_tables looks for that column after this batch.
const char* const kChatBatch = R"sql(
CREATE TABLE IF NOT EXISTS chat_conversations (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    model_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL,
    metadata TEXT,
    FOREIGN KEY (conversation_id) REFERENCES chat_conversations(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_conv ON chat_messages(conversation_id);
CREATE INDEX IF NOT EXISTS idx_chat_conversations_updated ON chat_conversations(updated_at DESC);
)sql";

// newer_schema compares these tables column by column. records_fts and record_count, which
// triggers fill, are not compared, and an extra table in the file does not lead to a refusal.
constexpr std::array<const char*, 5> kWrittenTables = {"records", "segments", "pins", "chat_conversations",
                                                       "chat_messages"};

// Success passes through untouched. The context goes directly in front of the error, so it has to
// bring its own colon and space.
Result<void> with_context(Result<void> outcome, const char* context) {
  if (outcome) return outcome;
  return fail(context + outcome.error());
}

// SQLite reports 0 for a file whose user_version was never set, so a new file and one from before
// version 1 both read as 0.
Result<std::int64_t> user_version(sqlite::Connection& connection) {
  auto query = connection.query("PRAGMA user_version");
  if (!query) return std::move(query).take_error();
  auto row = query->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return 0;
  return query->int64(0);
}

// The number of records, kept by triggers inside each insert's and delete's own statement, so
// that the history list is not counted row by row at every reload. Any writer of the file keeps
// it, an older release included: the triggers live in the file.
const char* const kRecordCountBatch = R"sql(
CREATE TABLE record_count (
    only_row INTEGER PRIMARY KEY CHECK (only_row = 0),
    records INTEGER NOT NULL
);
CREATE TRIGGER record_count_ai AFTER INSERT ON records BEGIN
    UPDATE record_count SET records = records + 1;
END;
CREATE TRIGGER record_count_ad AFTER DELETE ON records BEGIN
    UPDATE record_count SET records = records - 1;
END;
INSERT INTO record_count (only_row, records) SELECT 0, COUNT(*) FROM records;
)sql";

// Made once, for a file that has no count yet: the table, its triggers and the rows counted so
// far in one transaction, so the count starts right or not at all.
Result<void> add_record_count(sqlite::Connection& connection) {
  // The batch creates its table and triggers without IF NOT EXISTS, so a second run would fail;
  // this probe skips it once the table is there. A file with 3 records starts at 3, and the next
  // insert makes it 4.
  if (connection.check_compiles("SELECT records FROM record_count")) return success();
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return fail(transaction.error());
  if (auto made = connection.execute_batch(kRecordCountBatch); !made) return made;
  return transaction->commit();
}

// A record's segments are read in time order: an index in that order spares the read a sort,
// which for a record of one segment a word is a third of its cost.
Result<void> add_segment_order_index(sqlite::Connection& connection) {
  return connection.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_segments_record_time ON segments(record_id, start_time, idx)");
}


Result<std::set<std::string>> columns_of(sqlite::Connection& connection, const char* table) {
  auto query = connection.query("SELECT name FROM pragma_table_info(?1)");
  if (!query) return std::move(query).take_error();
  if (auto bound = query->bind(table); !bound) return std::move(bound).take_error();
  std::set<std::string> names;
  for (;;) {
    auto row = query->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return names;
    auto name = query->text(0);
    if (!name) return std::move(name).take_error();
    names.insert(std::move(*name));
  }
}

// Must be called outside a transaction: SQLite ignores a change of foreign_keys inside one, and
// add_record_count begins its own.
Result<void> create_tables(sqlite::Connection& connection) {
  if (auto schema = connection.execute_batch(kSchemaBatch); !schema) {
    return with_context(std::move(schema), "Failed to initialize schema: ");
  }
  // The results are dropped because on an up-to-date file each of these fails with a duplicate
  // column. Even a new file fails the first, as the batch has already made waveform.
  for (const char* migration : kColumnMigrations) (void)connection.execute_batch(migration);
  if (auto counted = add_record_count(connection); !counted) {
    return with_context(std::move(counted), "Failed to add the record count: ");
  }
  if (auto indexed = add_segment_order_index(connection); !indexed) {
    return with_context(std::move(indexed), "Failed to add the segment order index: ");
  }
  if (auto chat = connection.execute_batch(kChatBatch); !chat) {
    return with_context(std::move(chat), "Failed to create chat tables: ");
  }
  if (connection.check_compiles("SELECT metadata FROM chat_messages LIMIT 0")) return success();
  return with_context(connection.execute_batch("ALTER TABLE chat_messages ADD COLUMN metadata TEXT"),
                      "Failed to add metadata column: ");
}

// For version 2 and no column the text says "schema version 2"; for version 1 and records.tags it
// says "schema version 1, with the column records.tags unknown here".
std::string refusal(std::int64_t version, const std::string& unknown_column) {
  const std::string made = unknown_column.empty()
                               ? fmt::format("schema version {}", version)
                               : fmt::format("schema version {}, with the column {} unknown here", version,
                                             unknown_column);
  return fmt::format(
      "The history database was written by a newer version of Corvelion ({}; this version writes schema "
      "version {}). It is left as it is and nothing is saved to it",
      made, kSchemaVersion);
}

}  // namespace

Result<std::optional<std::string>> newer_schema(sqlite::Connection& connection) {
  auto version = user_version(connection);
  if (!version) return fail("Failed to read the schema version: " + version.error());
  // An equal or lower version is not enough to pass: a column added without raising the number is
  // caught by the comparison below.
  if (*version > kSchemaVersion) return std::optional<std::string>(refusal(*version, ""));
  // The columns this version knows are those its own statements make.
  auto known = sqlite::Connection::open(":memory:");
  if (!known) return fail("Failed to read the schema version: " + known.error());
  if (auto made = create_tables(*known); !made) return std::move(made).take_error();
  for (const char* table : kWrittenTables) {
    auto ours = columns_of(*known, table);
    auto theirs = columns_of(connection, table);
    if (!ours || !theirs) return fail("Failed to read the schema version: " + (ours ? theirs : ours).error());
    // Only the file's extra columns count. One it lacks marks an earlier layout, which is no
    // reason to refuse.
    for (const auto& column : *theirs) {
      if (!ours->contains(column)) return std::optional<std::string>(refusal(*version, table + ("." + column)));
    }
  }
  return std::optional<std::string>();
}

Result<void> apply_schema(sqlite::Connection& connection) {
  if (auto made = create_tables(connection); !made) return made;
  auto version = user_version(connection);
  if (!version) return fail("Failed to read the schema version: " + version.error());
  // A new file reads 0 here and goes through the rebuild too, over no records; on the next call it
  // reads 1 and returns.
  if (*version >= kSchemaVersion) return success();
  // An index created over existing records starts empty, and a delete of a row it lacks corrupts
  // it: fill it from the records, once.
  if (auto rebuilt = connection.execute_batch("INSERT INTO records_fts(records_fts) VALUES('rebuild')"); !rebuilt) {
    return with_context(std::move(rebuilt), "Failed to rebuild the search index: ");
  }
  return with_context(connection.execute_batch(fmt::format("PRAGMA user_version = {}", kSchemaVersion)),
                      "Failed to set the schema version: ");
}

}  // namespace corvel::history
