// The file transcription commands as the pages call them, through the dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "app/dispatcher.h"
#include "app/stand_in_state.h"
#include "shell/headless_shell.h"
#include "support/build_settings.h"
#include "support/paths.h"
#include "support/temp_folder.h"

namespace corvel::app {
namespace {

class FileCommands : public testing::Test {
 protected:
  void SetUp() override {
    state_ = test::make_state();
    CommandTable table = CommandTable::standard();
    bind_file_transcription_commands(table);
    dispatcher_ = std::make_unique<Dispatcher>(std::move(table), shell_, state_, paths_,
                                               support::build_settings());
    shell_.set_command_handler(dispatcher_->handler());
  }

  test::TempFolder root_;
  support::Paths paths_ = support::Paths::under(root_.path());
  shell::HeadlessShell shell_;
  AppState state_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(FileCommands, EachCommandAnswersWithItsOwnResultOrFailure) {
  const Json options = {{"model_type", "qwen3"}, {"model_id", nullptr}, {"language", "english"},
                        {"enable_diarization", false}, {"enable_aligner", true}};
  const struct {
    const char* command;
    Json arguments;
    const char* error;
  } cases[] = {
      {"transcribe_file_streaming", {{"filePath", "/x.mp3"}, {"options", options}},
       "No model specified"},
      {"transcribe_file_streaming",
       {{"filePath", "/x.mp3"}, {"options", {{"model_id", "m"}, {"enable_diarization", true}}}},
       "invalid args `options` for command `transcribe_file_streaming`: missing field `model_type`"},
      {"transcribe_file", {{"filePath", "/x.mp3"}, {"options", options}}, "No model specified"},
      {"align_audio", {{"filePath", "/x.wav"}, {"text", "hello"}},
       "Service not running. Please transcribe a file first to start the service."},
      {"diarize_audio", {{"path", "/x.wav"}, {"numSpeakers", 2}},
       "Segmentation model not found. Download sherpa-onnx-pyannote-segmentation-3-0/model.onnx "
       "to ~/.corvel-voice/models/"},
      {"get_file_info", {{"filePath", (root_.path() / "missing.wav").string()}},
       "Failed to read file: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto reply = shell_.call("main", c.command, c.arguments);
    ASSERT_FALSE(reply.ok()) << c.command;
    EXPECT_EQ(reply.error(), c.error) << c.command;
  }
  EXPECT_TRUE(shell_.events("file-transcription-update").empty());
}

TEST_F(FileCommands, FileInfoOfAPickedFile) {
  const auto file = root_.write("talk.wav", std::string(1'536'000, '\0'));
  auto reply = shell_.call("main", "get_file_info", Json{{"filePath", file.string()}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, (Json{{"name", "talk.wav"},
                          {"path", file.string()},
                          {"sizeBytes", 1'536'000},
                          {"sizeDisplay", "1.5 MB"},
                          {"extension", "WAV"},
                          {"durationSecs", 8.0},
                          {"durationDisplay", "0:08"}}));
}

}  // namespace
}  // namespace corvel::app
