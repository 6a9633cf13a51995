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

  fs::path make_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "RIFF";
    return path;
  }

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
  const fs::path linked = paths_.app_temp_dir() / "link.wav";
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
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(++n);
    const auto reply = create(id, c.audio);
    EXPECT_EQ(reply.ok(), c.accepted) << c.audio << (reply.ok() ? "" : ": " + reply.error());
    EXPECT_EQ(state_.history->is_record_audio_path(c.audio.string()), c.accepted) << c.audio;
  }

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
  ASSERT_TRUE(state_.history->create_record(record, {segment, segment}));
  ASSERT_TRUE(state_.history->add_pin(record.id, std::nullopt, 0.5));
  const auto stored = state_.history->get_record(record.id);
  ASSERT_TRUE(stored && *stored);

  const auto reply = shell_.call("main", "get_history_record", Json{{"id", record.id}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(dump_json(*reply), dump_json(history::to_json(**stored)));
  const auto none = shell_.call("main", "get_history_record", Json{{"id", "00000000-0000-4000-8000-000000000002"}});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->is_null());
}

}  // namespace
}  // namespace corvel::app
