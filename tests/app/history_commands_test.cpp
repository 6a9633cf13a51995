// What a page may name as a record's audio: files the system wrote, or one the user picked.
#include <gtest/gtest.h>

#include <fstream>

#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "app/dispatcher.h"
#include "app/stand_in_state.h"
#include "history/history_db.h"
#include "shell/picked_files.h"
#include "shell/headless_shell.h"
#include "support/build_settings.h"
#include "support/paths.h"
#include "support/temp_folder.h"

namespace corvel::app {
namespace {

namespace fs = std::filesystem;

class RecordAudioPaths : public testing::Test {
 protected:
  void SetUp() override {
    auto history = history::HistoryDb::open(paths_);
    ASSERT_TRUE(history.ok()) << history.error();
    state_ = test::make_state(*history);
    CommandTable table = CommandTable::standard();
    bind_history_commands(table);
    dispatcher_ = std::make_unique<Dispatcher>(std::move(table), shell_, state_, paths_,
                                               support::build_settings());
    shell_.set_command_handler(dispatcher_->handler());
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

  test::TempFolder root_;
  support::Paths paths_ = support::Paths::under(root_.path());
  shell::HeadlessShell shell_;
  AppState state_;
  std::unique_ptr<Dispatcher> dispatcher_;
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

}  // namespace
}  // namespace corvel::app
