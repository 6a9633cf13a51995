// What a page may name as a record's audio: files the system wrote, or one the user picked.
#include <gtest/gtest.h>

#include "app/command_fixture.h"
#include <fstream>

#include "history/history_db.h"
#include "history/json_forms.h"
#include "shell/picked_files.h"
#include "support/temp_folder.h"

namespace corvel::app {
namespace {

namespace fs = std::filesystem;

class RecordAudioPaths : public test::CommandFixture {
 protected:
  void SetUp() override {
    start([](CommandTable& table) { bind_history_commands(table); });
  }

  // Creates missing parent folders and returns the path, so a case table can make its files while
  // it is being initialised. Four bytes are enough, since these tests turn on where a file lies
  // and not on its sound.
  fs::path make_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "RIFF";
    return path;
  }

  // Everything but the id and the audio path is fixed, so a difference between two replies comes
  // from the path. With copyAudio false the record refers to the file where it lies.
  Result<Json> create(const std::string& id, const fs::path& audio) {
    const Json record = {{"id", id}, {"createdAt", "2026-01-01T00:00:00Z"},
                         {"audioPath", audio.string()}, {"audioCopied", false},
                         {"durationSecs", 1.0}, {"language", "english"}, {"modelId", "m"},
                         {"fullText", "text"}, {"isEdited", false}};
    return shell_.call("main", "create_history_record",
                       Json{{"record", record}, {"segments", Json::array()}, {"copyAudio", false}});
  }
};

TEST_F(RecordAudioPaths, OnlyTheSystemsFoldersOrAPickedFileAreAccepted) {
  const fs::path outside = make_file(root_.path() / "other" / "talk.wav");
  // The link's own name lies in an accepted folder while its target does not, so a check that
  // looked at the name alone would let it through.
  const fs::path linked = paths_.app_temp_dir() / "link.wav";
  // This also makes sure the temporary folder exists, which create_symlink needs before it can
  // place the link there.
  make_file(paths_.app_temp_dir() / "recording_1.wav");
  fs::create_symlink(outside, linked);
  struct Case {
    fs::path audio;
    bool accepted;
  } cases[] = {
      {make_file(paths_.app_temp_dir() / "recording_2.wav"), true},
      {make_file(paths_.app_data_dir() / "audio" / "copy.wav"), true},
      {outside, false},
      {"/etc/passwd", false},
      {linked, false},
      {paths_.app_temp_dir() / ".." / ".." / "other" / "talk.wav", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The prefix lacks one digit of a full id, so the six cases become ...0001 to ...0006.
    // Distinct ids keep a refusal from being caused by a duplicate; a tenth case would make the id
    // too long.
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(++n);
    const auto reply = create(id, c.audio);
    EXPECT_EQ(reply.ok(), c.accepted) << c.audio << (reply.ok() ? "" : ": " + reply.error());
    // The history must agree with the reply: an accepted path now belongs to a record, and a
    // refused one must not have been stored.
    EXPECT_EQ(state_.history->is_record_audio_path(c.audio.string()), c.accepted) << c.audio;
  }

  // The same file was refused in the loop, so picking it is what changes the answer. This has to
  // come after the loop, or the case for the outside file would be accepted too.
  shell::remember_picked_file(outside);
  const auto picked = create("00000000-0000-4000-8000-000000000009", outside);
  EXPECT_TRUE(picked.ok()) << picked.error();
}

class RecordReads : public test::CommandFixture {
 protected:
  void SetUp() override {
    start([](CommandTable& table) { bind_history_commands(table); });
  }
};

// The record page opens a record through get_history_record, whose answer the command writes as
// text: the page must get the stored record's JSON form, or null for an id that is not stored.
TEST_F(RecordReads, GetHistoryRecordAnswersTheStoredRecordOrNull) {
  history::HistoryRecord record;
  record.id = "00000000-0000-4000-8000-000000000001";
  record.created_at = "2026-01-01T00:00:00Z";
  record.duration_secs = 3.5;
  record.language = "english";
  record.model_id = "m";
  record.full_text = "a \"quoted\"\nline";
  history::Segment segment;
  segment.idx = 0;
  segment.end_time = 1.5;
  segment.text = "a \"quoted\"\nline";
  segment.speaker = "Speaker 1";
  // The same segment is given twice, both with idx 0, and the quotes and line break in its text
  // must survive being written as JSON.
  ASSERT_TRUE(state_.history->create_record(record, {segment, segment}));
  ASSERT_TRUE(state_.history->add_pin(record.id, std::nullopt, 0.5));
  // The expected form is read back after both writes instead of built from the local record, so it
  // includes the pin, which was never part of that local.
  const auto stored = state_.history->get_record(record.id);
  // Two checks in one: the read succeeded, and it found a record.
  ASSERT_TRUE(stored && *stored);

  const auto reply = shell_.call("main", "get_history_record", Json{{"id", record.id}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(dump_json(*reply), dump_json(history::to_json(**stored)));
  const auto none = shell_.call("main", "get_history_record", Json{{"id", "00000000-0000-4000-8000-000000000002"}});
  // An unknown id is a successful call whose value is null, not a failed one.
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->is_null());
}

// The history list and a search are answered as text written from the rows: the page must get
// each row's JSON form, whatever its text holds, in the order and window the arguments ask for.
TEST_F(RecordReads, ListAndSearchAnswerTheStoredRowsJsonForms) {
  const char* const texts[] = {"plain words", "a \"quoted\"\nline caf\xc3\xa9", "more plain words"};
  for (int n = 0; n < 3; ++n) {
    history::HistoryRecord record;
    record.id = "00000000-0000-4000-8000-00000000000" + std::to_string(n);
    // The seconds rise with n, so row 2 is the newest and must come first in the list.
    record.created_at = "2026-01-01T00:00:0" + std::to_string(n) + "Z";
    record.duration_secs = 1.5 + n;
    record.language = "english";
    record.model_id = "m";
    record.full_text = texts[n];
    // Just the last row carries an error; the other two must show transcriptionError as null, not
    // leave the key out.
    if (n == 2) record.transcription_error = "No inference backend";
    ASSERT_TRUE(state_.history->create_record(record, {}));
  }
  // Builds the list form expected for row n. The status and source are not set on the records
  // above, so these values are what a record gets by default. The texts are short enough for the
  // preview to hold them whole.
  auto row = [](int n, const char* preview, const Json& error) {
    return Json{{"id", "00000000-0000-4000-8000-00000000000" + std::to_string(n)},
                {"createdAt", "2026-01-01T00:00:0" + std::to_string(n) + "Z"},
                {"durationSecs", 1.5 + n}, {"language", "english"}, {"previewText", preview},
                {"status", "completed"}, {"source", "recording"}, {"transcriptionError", error}};
  };
  const Json newest = row(2, texts[2], "No inference backend"), middle = row(1, texts[1], nullptr),
             oldest = row(0, texts[0], nullptr);

  // Without arguments all three rows come back. Limit 1 with offset 1 skips the newest and gives
  // the middle row, and offset 3 is past the last row, which is an empty array and not a failure.
  const struct {
    Json args;
    Json expected;
  } lists[] = {
      {Json::object(), Json::array({newest, middle, oldest})},
      {Json{{"limit", 1}, {"offset", 1}}, Json::array({middle})},
      {Json{{"offset", 3}}, Json::array()},
  };
  for (const auto& [args, expected] : lists) {
    const auto reply = shell_.call("main", "list_history_records", args);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, expected) << dump_json(args);
  }

  const auto found = shell_.call("main", "search_history_records", Json{{"query", "quoted"}});
  ASSERT_TRUE(found.ok()) << found.error();
  // Only row 1 contains the word, hence 1.5 + 1 = 2.5 seconds. A search row has a snippet with the
  // match marked in place of the preview, and no status, source or error.
  EXPECT_EQ(*found, Json::array({Json{{"id", "00000000-0000-4000-8000-000000000001"},
                                      {"createdAt", "2026-01-01T00:00:01Z"}, {"durationSecs", 2.5},
                                      {"language", "english"},
                                      {"snippet", "a \"<mark>quoted</mark>\"\nline caf\xc3\xa9"}}}));
  const auto none = shell_.call("main", "search_history_records", Json{{"query", "absent"}});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, Json::array());
}

}  // namespace
}  // namespace corvel::app
