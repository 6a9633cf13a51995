#include "history/schema.h"

#include <array>

#include "history/sqlite/transaction.h"

namespace corvel::history {
namespace {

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

Result<void> with_context(Result<void> outcome, const char* context) {
  if (outcome) return outcome;
  return fail(context + outcome.error());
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

}  // namespace

Result<void> apply_schema(sqlite::Connection& connection) {
  if (auto schema = connection.execute_batch(kSchemaBatch); !schema) {
    return with_context(std::move(schema), "Failed to initialize schema: ");
  }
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

}  // namespace corvel::history
