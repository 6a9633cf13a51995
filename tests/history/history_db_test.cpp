// Opening the database: a fresh file, a second start, an old layout, and failing folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "history/audio_files.h"

#include "history_fixture.h"

namespace corvel::test {
namespace {

using history::HistoryDb;

// Opens the history database over fresh, old, newer and unusable folders and checks the tables and
// rows that result. The tests for old files first build the file with plain SQL, then open it so
// that the migration runs, and read it back through the interface and through a raw connection.
// This list is the column order that fresh and migrated files share. SQLite appends an added
// column at the end, so a new column belongs at the end here, in the order the migration adds it.
constexpr const char* kRecordColumns =
    "id,created_at,audio_path,audio_copied,duration_secs,language,model_id,full_text,is_edited,"
    "waveform,status,summary,summary_scenario,refined_text,source,refined_outdated,transcription_error";

// The data folder in `folder`, with the history file an earlier release made with `sql`.
support::Paths with_earlier_file(const TempFolder& folder, const char* sql) {
  const auto paths = support::Paths::under(folder.path());
  // SQLite creates a missing file but not a missing folder, so the folder comes first.
  std::filesystem::create_directories(paths.app_data_dir());
  // The connection is a temporary that ends with this statement, so it is gone before the caller
  // opens the file.
  RawDatabase(paths.app_data_dir() / "history.db").exec(sql);
  return paths;
}

TEST_F(HistoryDbTest, FreshDatabaseHasTheCurrentLayout) {
  ASSERT_TRUE(db);
  ASSERT_TRUE(std::filesystem::exists(db_file()));
  RawDatabase file = raw();
  EXPECT_EQ(file.column("SELECT name FROM pragma_table_info('records')"),
            kRecordColumns);
  EXPECT_EQ(file.column("SELECT name FROM pragma_table_info('segments')"),
            "id,record_id,idx,start_time,end_time,text,speaker,is_edited");
  EXPECT_EQ(file.column("SELECT name FROM pragma_table_info('chat_messages')"),
            "id,conversation_id,role,content,created_at,metadata");
  // The name filter drops the indexes SQLite makes for itself, such as the one behind a text
  // primary key.
  EXPECT_EQ(file.column("SELECT name FROM sqlite_master WHERE type IN ('index', 'trigger') "
                        "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            "idx_chat_conversations_updated,idx_chat_messages_conv,idx_pins_record,"
            "idx_records_created,idx_segments_record,idx_segments_record_time,record_count_ad,"
            "record_count_ai,records_ad,records_ai,records_au");
}

TEST_F(HistoryDbTest, SecondOpenKeepsRowsAndChangesNothing) {
  store(sample_record(record_id(1)), {sample_segment(0, 0, "hello")});
  // The stored SQL of every table, index and trigger. Any statement of the second open that
  // altered the layout would change this text.
  const std::string schema = raw().column("SELECT sql FROM sqlite_master ORDER BY name");
  // The first connection must be gone, or the open below would not stand for a new start.
  db.reset();

  db = open_db();
  ASSERT_TRUE(db);
  EXPECT_EQ(raw().column("SELECT sql FROM sqlite_master ORDER BY name"), schema);
  auto record = db->get_record(record_id(1));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->segments.size(), 1u);
}

TEST_F(HistoryDbTest, OpeningCompletesRecordsAnEarlierRunLeftProcessing) {
  history::HistoryRecord unfinished = sample_record(record_id(1), "2026-01-01T00:00:00Z", "said so far");
  // Stands for a run that ended in the middle of a transcription. The next open sets the status to
  // "completed" and keeps the text and segments that were already stored.
  unfinished.status = "processing";
  store(unfinished, {sample_segment(0, 0, "said so far")});
  store(sample_record(record_id(2)), {});
  db.reset();

  db = open_db();
  ASSERT_TRUE(db);
  auto record = db->get_record(record_id(1));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->record.status, "completed");
  EXPECT_EQ((*record)->record.full_text, "said so far");
  EXPECT_EQ((*record)->segments.size(), 1u);
  // Covers both records: the unfinished one was changed, and the finished one stayed as it was.
  EXPECT_EQ(raw().column("SELECT status FROM records ORDER BY id"), "completed,completed");
}

TEST(HistoryDbOpen, TheDatabaseAndTheAudioFolderAreTheUsersAlone) {
  namespace fs = std::filesystem;
  TempFolder folder;
  const auto paths = support::Paths::under(folder.path());
  // With an empty mask nothing is taken away from the modes the code asks for, so a folder or file
  // created with default rights would show bits for group and others below. The mask is restored
  // before the first assertion can return.
  const mode_t saved = ::umask(0);
  auto opened = HistoryDb::open(paths);
  auto audio = history::get_audio_dir(paths);
  ::umask(saved);
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(audio.ok()) << audio.error();
  EXPECT_EQ(fs::status(paths.app_data_dir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(*audio).permissions(), fs::perms::owner_all);
  // The file gets 0600, while the folders have 0700 because a folder needs the execute bit to be
  // entered.
  EXPECT_EQ(fs::status(paths.app_data_dir() / "history.db").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(HistoryDbOpen, OldLayoutGainsTheLaterColumns) {
  TempFolder folder;
  // Neither the records, the segments nor the messages have their later columns here, and there is
  // no pins table. Each of the three tables holds a row, so the test also shows what old rows read
  // as once the columns are added.
  const auto paths = with_earlier_file(folder, R"sql(
      CREATE TABLE records (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, audio_path TEXT NOT NULL,
        audio_copied INTEGER DEFAULT 1, duration_secs REAL NOT NULL, language TEXT NOT NULL,
        model_id TEXT NOT NULL, full_text TEXT NOT NULL, is_edited INTEGER DEFAULT 0);
      CREATE TABLE segments (id INTEGER PRIMARY KEY AUTOINCREMENT, record_id TEXT NOT NULL,
        idx INTEGER NOT NULL, start_time REAL NOT NULL, end_time REAL NOT NULL, text TEXT NOT NULL,
        FOREIGN KEY (record_id) REFERENCES records(id) ON DELETE CASCADE);
      CREATE TABLE chat_conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL,
        model_id TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      CREATE TABLE chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT,
        conversation_id TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL,
        created_at TEXT NOT NULL);
      INSERT INTO records VALUES ('00000000-0000-4000-8000-000000000001', '2025-01-01T00:00:00Z',
        '/old.wav', 0, 3.0, 'english', 'old-model', 'old text', 0);
      INSERT INTO segments (record_id, idx, start_time, end_time, text)
        VALUES ('00000000-0000-4000-8000-000000000001', 0, 0.0, 1.0, 'old text');
      INSERT INTO chat_conversations VALUES ('c1', 'Old', 'llm', 't0', 't0');
      INSERT INTO chat_messages (conversation_id, role, content, created_at)
        VALUES ('c1', 'user', 'hi', 't1');
    )sql");
  auto db = HistoryDb::open(paths);
  ASSERT_TRUE(db) << db.error();
  auto record = (*db)->get_record(record_id(1));
  // The message separates the two ways to fail: "none" when the query worked but found no record,
  // otherwise the error text, which is asked for only when there is one.
  ASSERT_TRUE(record && *record) << (record ? "none" : record.error());
  const auto& full = **record;
  EXPECT_EQ(full.record.full_text, "old text");
  // The old row never had a status or a source and now reads as the defaults, "completed" and
  // "recording". The later columns without such a default read as absent.
  EXPECT_EQ(full.record.status, "completed");
  EXPECT_EQ(full.record.source, "recording");
  EXPECT_FALSE(full.record.waveform);
  EXPECT_FALSE(full.record.refined_text);
  EXPECT_FALSE(full.record.refined_outdated);
  ASSERT_EQ(full.segments.size(), 1u);
  EXPECT_FALSE(full.segments[0].speaker);
  EXPECT_FALSE(full.segments[0].is_edited);

  auto conversation = (*db)->get_conversation("c1");
  ASSERT_TRUE(conversation && *conversation);
  ASSERT_EQ((*conversation)->messages.size(), 1u);
  EXPECT_FALSE((*conversation)->messages[0].metadata);

  RawDatabase file(paths.app_data_dir() / "history.db");
  EXPECT_EQ(file.column("SELECT name FROM pragma_table_info('records')"),
            kRecordColumns);
  EXPECT_EQ(file.column("SELECT name FROM pragma_table_info('chat_messages')"),
            "id,conversation_id,role,content,created_at,metadata");
}

// A file of a release that counted its records row by row: counted once when opened, and from
// then on kept by every writer of the file, one that writes without this application included.
TEST(HistoryDbOpen, AnOlderFileIsCountedOnceAndItsCountFollowsEveryWriter) {
  TempFolder folder;
  // This file has a search index and its insert trigger but nothing that keeps a count. The three
  // records are therefore unknown to any counter until the file is opened.
  const auto paths = with_earlier_file(folder, R"sql(
      CREATE TABLE records (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, audio_path TEXT NOT NULL,
        audio_copied INTEGER DEFAULT 1, duration_secs REAL NOT NULL, language TEXT NOT NULL,
        model_id TEXT NOT NULL, full_text TEXT NOT NULL, is_edited INTEGER DEFAULT 0);
      CREATE VIRTUAL TABLE records_fts USING fts5(full_text, content='records', content_rowid='rowid');
      CREATE TRIGGER records_ai AFTER INSERT ON records BEGIN
        INSERT INTO records_fts(rowid, full_text) VALUES (new.rowid, new.full_text);
      END;
      INSERT INTO records VALUES ('00000000-0000-4000-8000-000000000001', 't1', '/1.wav', 0, 1.0, 'english', 'm', 'one', 0);
      INSERT INTO records VALUES ('00000000-0000-4000-8000-000000000002', 't2', '/2.wav', 0, 1.0, 'english', 'm', 'two', 0);
      INSERT INTO records VALUES ('00000000-0000-4000-8000-000000000003', 't3', '/3.wav', 0, 1.0, 'english', 'm', 'three', 0);
    )sql");
  auto db = HistoryDb::open(paths);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(*(*db)->get_record_count(), 3);

  RawDatabase file(paths.app_data_dir() / "history.db");
  // This insert bypasses the application. The count still follows, because triggers are stored in
  // the file and fire for each connection that writes to it.
  file.exec("INSERT INTO records (id, created_at, audio_path, duration_secs, language, model_id, full_text) "
            "VALUES ('00000000-0000-4000-8000-000000000004', 't4', '/4.wav', 1.0, 'english', 'm', 'four')");
  file.exec("DELETE FROM records WHERE id IN ('00000000-0000-4000-8000-000000000001', "
            "'00000000-0000-4000-8000-000000000002')");
  // 3 counted at the open, plus 1 inserted, minus 2 deleted.
  EXPECT_EQ(*(*db)->get_record_count(), 2);
  ASSERT_TRUE((*db)->create_record(sample_record(record_id(5)), {}));
  EXPECT_EQ(*(*db)->get_record_count(), 3);

  // Ends the application's connection so that the next open is a real second start. If that start
  // added the existing rows to the stored count again, the result would be 6 instead of 3.
  db->reset();
  auto again = HistoryDb::open(paths);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*(*again)->get_record_count(), 3);
  EXPECT_EQ(file.scalar("SELECT COUNT(*) FROM records"), "3");
}

// The file of the release before the reason of a failed transcription was stored: every column
// but that one, with a record that has all of them filled.
TEST(HistoryDbOpen, AFileWithoutTheTranscriptionErrorColumnKeepsItsRecordsAndGainsIt) {
  TempFolder folder;
  // The records table ends at "source", so the open has to append both refined_outdated and
  // transcription_error to reach the current column list. The segments table already has its later
  // columns.
  const auto paths = with_earlier_file(folder, R"sql(
      CREATE TABLE records (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, audio_path TEXT NOT NULL,
        audio_copied INTEGER DEFAULT 1, duration_secs REAL NOT NULL, language TEXT NOT NULL,
        model_id TEXT NOT NULL, full_text TEXT NOT NULL, is_edited INTEGER DEFAULT 0, waveform TEXT,
        status TEXT DEFAULT 'completed', summary TEXT, summary_scenario TEXT, refined_text TEXT,
        source TEXT DEFAULT 'recording');
      CREATE TABLE segments (id INTEGER PRIMARY KEY AUTOINCREMENT, record_id TEXT NOT NULL,
        idx INTEGER NOT NULL, start_time REAL NOT NULL, end_time REAL NOT NULL, text TEXT NOT NULL,
        speaker TEXT, is_edited INTEGER DEFAULT 0,
        FOREIGN KEY (record_id) REFERENCES records(id) ON DELETE CASCADE);
      CREATE VIRTUAL TABLE records_fts USING fts5(full_text, content='records', content_rowid='rowid');
      CREATE TRIGGER records_ai AFTER INSERT ON records BEGIN
        INSERT INTO records_fts(rowid, full_text) VALUES (new.rowid, new.full_text);
      END;
      INSERT INTO records VALUES ('00000000-0000-4000-8000-000000000001', '2025-06-01T00:00:00Z',
        '/audio/1.wav', 1, 4.0, 'english', 'm', 'kept words', 1, '[0.5]', 'completed', 'sum',
        'meeting', 'Kept words.', 'dictation');
      INSERT INTO records VALUES ('00000000-0000-4000-8000-000000000002', '2025-06-02T00:00:00Z',
        '/audio/2.wav', 1, 3.0, 'english', 'm', '', 0, NULL, 'completed', NULL, NULL, NULL,
        'recording');
      INSERT INTO segments (record_id, idx, start_time, end_time, text, speaker, is_edited)
        VALUES ('00000000-0000-4000-8000-000000000001', 0, 0.0, 1.0, 'kept words', 'local', 1);
    )sql");
  auto db = HistoryDb::open(paths);
  ASSERT_TRUE(db) << db.error();
  RawDatabase file(paths.app_data_dir() / "history.db");
  EXPECT_EQ(file.column("SELECT name FROM pragma_table_info('records')"),
            kRecordColumns);
  auto kept = (*db)->get_record(record_id(1));
  ASSERT_TRUE(kept && *kept) << (kept ? "none" : kept.error());
  EXPECT_EQ((*kept)->record.full_text, "kept words");
  EXPECT_EQ((*kept)->record.refined_text, "Kept words.");
  EXPECT_EQ((*kept)->record.source, "dictation");
  // The waveform is stored as the text "[0.5]" and read back as numbers. 0.5 has an exact binary
  // form, so comparing for equality is sound here.
  EXPECT_EQ((*kept)->record.waveform, std::vector<float>{0.5f});
  EXPECT_FALSE((*kept)->record.transcription_error);
  ASSERT_EQ((*kept)->segments.size(), 1u);
  EXPECT_EQ((*kept)->segments[0].speaker, "local");
  auto listed = (*db)->list_records();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // An old record has no stored reason, so the gained column reads as absent in the list too, not
  // as an empty text.
  EXPECT_FALSE(listed->at(0).transcription_error);

  // The gained column takes a new record's reason.
  history::HistoryRecord failed = sample_record(record_id(3), "2025-06-03T00:00:00Z", "");
  failed.transcription_error = "Transcription failed";
  ASSERT_TRUE((*db)->create_record(failed, {}));
  auto stored = (*db)->get_record(record_id(3));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->record.transcription_error, "Transcription failed");
}

TEST(HistoryDbOpen, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing. Null marks
    // the case in which the data folder path is cleared instead.
    void (*prepare)(const support::Paths&);
    const char* expected_prefix;
  };
  // The cases follow the order of the steps in an open: find the data folder, create it, open the
  // file. Each one lets the earlier steps succeed, so the prefix shows where the open stopped.
  const Case cases[] = {
      {"no data folder", nullptr, "Could not find application data directory"},
      {"data folder is a file",
       [](const support::Paths& paths) { write_file(paths.data_dir, "not a folder"); },
       "Failed to create data directory: "},
      {"database is a folder",
       [](const support::Paths& paths) {
         // This also creates the application folder above it, so the folder step passes and the
         // failure comes from SQLite, which cannot open a folder as a database.
         std::filesystem::create_directories(paths.app_data_dir() / "history.db");
       },
       "Failed to open database: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    auto paths = support::Paths::under(folder.path());
    if (c.prepare == nullptr) paths.data_dir.clear();
    else c.prepare(paths);
    auto db = HistoryDb::open(paths);
    ASSERT_FALSE(db);
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // prefix and leaves the rest of the text free.
    EXPECT_EQ(db.error().rfind(c.expected_prefix, 0), 0u) << db.error();
  }
}

TEST_F(HistoryDbTest, DeletingARecordTakesItsSegmentsPinsAndIndexEntry) {
  store(sample_record(record_id(1), "t", "unique words"), {sample_segment(0, 0, "unique")});
  // Besides its segment the record now has a pin, so the delete has rows in two dependent tables
  // and an index entry to take along.
  ASSERT_TRUE(db->add_pin(record_id(1), std::nullopt, 1.0));

  ASSERT_TRUE(db->delete_record(record_id(1)));
  RawDatabase file = raw();
  EXPECT_EQ(file.scalar("SELECT COUNT(*) FROM segments"), "0");
  EXPECT_EQ(file.scalar("SELECT COUNT(*) FROM pins"), "0");
  auto found = db->search_records("unique");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  // Stores no row: FTS5 takes a value written to the column named after the table as a command.
  // This one makes the statement fail if the index is found to be inconsistent.
  file.exec("INSERT INTO records_fts(records_fts) VALUES('integrity-check')");
}


// The tables of the release before the search index, as its statements made them, with two
// records; the second case adds the index the way a migration by plain statements did, created
// empty over the records that were there.
constexpr const char* kTablesBeforeTheIndex = R"sql(
    CREATE TABLE records (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, audio_path TEXT NOT NULL,
      audio_copied INTEGER DEFAULT 1, duration_secs REAL NOT NULL, language TEXT NOT NULL,
      model_id TEXT NOT NULL, full_text TEXT NOT NULL, is_edited INTEGER DEFAULT 0, waveform TEXT);
    CREATE TABLE segments (id INTEGER PRIMARY KEY AUTOINCREMENT, record_id TEXT NOT NULL,
      idx INTEGER NOT NULL, start_time REAL NOT NULL, end_time REAL NOT NULL, text TEXT NOT NULL,
      FOREIGN KEY (record_id) REFERENCES records(id) ON DELETE CASCADE);
    CREATE TABLE pins (id INTEGER PRIMARY KEY AUTOINCREMENT, record_id TEXT NOT NULL,
      time_secs REAL NOT NULL, label TEXT, FOREIGN KEY (record_id) REFERENCES records(id) ON DELETE CASCADE);
    INSERT INTO records VALUES ('00000000-0000-4000-8000-000000000001', '2024-01-01T00:00:00Z',
      '/old1.wav', 0, 3.0, 'english', 'old-model', 'first old words', 0, NULL);
    INSERT INTO records VALUES ('00000000-0000-4000-8000-000000000002', '2024-01-02T00:00:00Z',
      '/old2.wav', 0, 4.0, 'english', 'old-model', 'second old words', 0, NULL);
    INSERT INTO segments (record_id, idx, start_time, end_time, text)
      VALUES ('00000000-0000-4000-8000-000000000001', 0, 0.0, 1.0, 'first old words');
)sql";

TEST(HistoryDbOpen, RecordsFromBeforeTheSearchIndexAreFoundUpdatedAndDeletedAfterTheMigration) {
  // In the second case the index exists but has no entries for the two records, while its delete
  // trigger is already active. That trigger tells FTS5 to remove an entry that was never there,
  // which can damage the index, so the entries have to be built before a record is changed or
  // deleted.
  const struct {
    const char* name;
    std::string sql;
  } cases[] = {
      {"no index yet", kTablesBeforeTheIndex},
      {"index created empty over the records",
       std::string(kTablesBeforeTheIndex) + R"sql(
         CREATE VIRTUAL TABLE records_fts USING fts5(full_text, content='records', content_rowid='rowid');
         CREATE TRIGGER records_ad AFTER DELETE ON records BEGIN
           INSERT INTO records_fts(records_fts, rowid, full_text) VALUES('delete', old.rowid, old.full_text);
         END;
       )sql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto paths = with_earlier_file(folder, c.sql.c_str());
    auto db = HistoryDb::open(paths);
    ASSERT_TRUE(db) << db.error();

    auto found = (*db)->search_records("old");
    ASSERT_TRUE(found) << found.error();
    // Both records contain "old" and both were there before the index, so finding two shows that
    // the open indexed the existing rows.
    EXPECT_EQ(found->size(), 2u);
    // The old words must leave the index and the new ones enter it. With record 2 deleted next,
    // "old" finds nothing and "new" finds only record 1.
    auto updated = (*db)->update_record_text(record_id(1), "first new words");
    EXPECT_TRUE(updated) << updated.error();
    auto deleted = (*db)->delete_record(record_id(2));
    EXPECT_TRUE(deleted) << deleted.error();
    found = (*db)->search_records("old");
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->empty());
    found = (*db)->search_records("new");
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->at(0).id, record_id(1));
    auto count = (*db)->get_record_count();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1);

    RawDatabase file(paths.app_data_dir() / "history.db");
    file.exec("INSERT INTO records_fts(records_fts) VALUES('integrity-check')");
    // The number sits in the header of the file and is 0 in one made by plain statements, so the
    // open has set it to 1.
    EXPECT_EQ(file.scalar("PRAGMA user_version"), "1");
  }
}

std::string bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // These iterators take every byte as it is, white space included, and the default-made one marks
  // the end of the file.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file a later version wrote is read but never written: every write names the versions, and
// the file stays byte for byte as it was, also after a second start.
TEST(HistoryDbOpen, AFileOfANewerVersionIsReadButNeverWritten) {
  // The second case keeps version 1, so the number alone would not give the file away; the column
  // that is not known here does. Two tables gain a column, but the message names only
  // records.workspace.
  const struct {
    const char* name;
    const char* extra_sql;
    // The part of the refusal that differs between the cases; the expected text is built around it
    // below.
    const char* made;
  } cases[] = {
      {"higher version", "PRAGMA user_version = 7;", "schema version 7"},
      {"unknown column",
       "ALTER TABLE records ADD COLUMN workspace TEXT NOT NULL DEFAULT 'w'; "
       "ALTER TABLE segments ADD COLUMN channel INTEGER NOT NULL CHECK (channel > 0) DEFAULT 1;"
       "PRAGMA user_version = 1;",
       "schema version 1, with the column records.workspace unknown here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto paths = support::Paths::under(folder.path());
    const auto file = paths.app_data_dir() / "history.db";
    {
      // The inner block ends this connection before the file is altered and its bytes are taken,
      // so nothing it still had to write can change the file later.
      auto current = HistoryDb::open(paths);
      ASSERT_TRUE(current) << current.error();
      ASSERT_TRUE((*current)->create_record(sample_record(record_id(1), "t", "kept words"), {sample_segment(0, 0, "kept")}));
      ASSERT_TRUE((*current)->add_pin(record_id(1), std::nullopt, 1.0));
    }
    RawDatabase(file).exec(c.extra_sql);
    // Taken after the extra statements, whose temporary connection is already gone. From here on
    // no byte may change.
    const std::string before = bytes_of(file);

    // The second round shows that the first start left nothing behind that would make the file
    // look current. Each round has its own connection, which ends with the loop body.
    for (int start = 0; start < 2; ++start) {
      auto db = HistoryDb::open(paths);
      ASSERT_TRUE(db) << db.error();
      auto read = (*db)->get_record(record_id(1));
      ASSERT_TRUE(read && *read) << (read ? "none" : read.error());
      EXPECT_EQ((*read)->record.full_text, "kept words");

      const std::string refusal = std::string("The history database was written by a newer version of Corvelion (") +
                                  c.made + "; this version writes schema version 1). It is left as it is and "
                                  "nothing is saved to it";
      // The writes return different result types, so a generic function turns each into text. A
      // write that got through becomes "written", which fails the prefix check below.
      const auto error_of = [](const auto& outcome) { return outcome ? std::string("written") : outcome.error(); };
      // All six writes run while this list is built, before any of them is checked. If one got
      // through, it would also show in the byte comparison at the end.
      const std::vector<std::pair<const char*, std::string>> writes = {
          {"create", error_of((*db)->create_record(sample_record(record_id(2)), {}))},
          {"update", error_of((*db)->update_record_text(record_id(1), "changed"))},
          {"segment", error_of((*db)->update_segment_text((*read)->segments.at(0).id, "changed"))},
          {"pin", error_of((*db)->add_pin(record_id(1), std::nullopt, 2.0))},
          {"delete", error_of((*db)->delete_record(record_id(1)))},
          {"chat", error_of((*db)->create_conversation({"c1", "Title", "llm", "t", "t"}))},
      };
      for (const auto& [what, error] : writes) {
        // The start of the message belongs to the operation and may differ, while the end must be
        // the same refusal for each write.
        EXPECT_TRUE(error.starts_with("Failed to ")) << what << ": " << error;
        EXPECT_TRUE(error.ends_with(refusal)) << what << ": " << error;
      }
    }
    // Compared after both connections have ended, so a write made only on closing would be noticed
    // as well.
    EXPECT_EQ(bytes_of(file), before);
  }
}

}  // namespace
}  // namespace corvel::test
