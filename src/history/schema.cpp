#include "history/schema.h"

#include <array>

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

}  // namespace

Result<void> apply_schema(sqlite::Connection& connection) {
  if (auto schema = connection.execute_batch(kSchemaBatch); !schema) {
    return with_context(std::move(schema), "Failed to initialize schema: ");
  }
  for (const char* migration : kColumnMigrations) (void)connection.execute_batch(migration);
  if (auto chat = connection.execute_batch(kChatBatch); !chat) {
    return with_context(std::move(chat), "Failed to create chat tables: ");
  }
  if (connection.check_compiles("SELECT metadata FROM chat_messages LIMIT 0")) return success();
  return with_context(connection.execute_batch("ALTER TABLE chat_messages ADD COLUMN metadata TEXT"),
                      "Failed to add metadata column: ");
}

}  // namespace corvel::history
