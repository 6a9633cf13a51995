// The file transcription commands as the pages call them, through the dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_fixture.h"
#include "support/temp_folder.h"

namespace corvel::app {
namespace {

// Binds just the file transcription commands and starts the fixture with History::none, so the
// replies below come from these commands and the dispatcher's argument reading.
class FileCommands : public test::CommandFixture {
 protected:
  void SetUp() override {
    start([](CommandTable& table) { bind_file_transcription_commands(table); }, History::none);
  }
};

TEST_F(FileCommands, EachCommandAnswersWithItsOwnResultOrFailure) {
  // The null model_id makes a well-formed call stop at "No model specified". That error therefore
  // also shows that the options were read successfully, whether they came as an object or as an
  // array of five values.
  const Json options = {{"model_type", "qwen3"}, {"model_id", nullptr}, {"language", "english"},
                        {"enable_diarization", false}, {"enable_aligner", true}};
  const struct {
    const char* command;
    Json arguments;
    // The whole text is compared, so a change in wording fails the case even when the call still
    // fails for the same reason.
    const char* error;
  } cases[] = {
      {"transcribe_file_streaming", {{"filePath", "/x.mp3"}, {"options", options}},
       "No model specified"},
      {"transcribe_file_streaming",
       {{"filePath", "/x.mp3"}, {"options", {{"model_id", "m"}, {"enable_diarization", true}}}},
       "invalid args `options` for command `transcribe_file_streaming`: missing field `model_type`"},
      // The five values in their order are the same options.
      {"transcribe_file_streaming",
       {{"filePath", "/x.mp3"}, {"options", Json::array({"qwen3", nullptr, "english", false, true})}},
       "No model specified"},
      {"transcribe_file_streaming", {{"filePath", "/x.mp3"}, {"options", "qwen3"}},
       "invalid args `options` for command `transcribe_file_streaming`: invalid type: string "
       "\"qwen3\", expected struct TranscriptionOptions"},
      {"transcribe_file", {{"filePath", "/x.mp3"}, {"options", options}}, "No model specified"},
      {"transcribe_file",
       {{"filePath", "/x.mp3"}, {"options", Json::array({"qwen3", nullptr, "english", false, true})}},
       "No model specified"},
      {"align_audio", {{"filePath", "/x.wav"}, {"text", "hello"}},
       "Service not running. Please transcribe a file first to start the service."},
      {"diarize_audio", {{"path", "/x.wav"}, {"numSpeakers", 2}},
       "Segmentation model not found. Download sherpa-onnx-pyannote-segmentation-3-0/model.onnx "
       "to ~/.corvel-voice/models/"},
      {"get_file_info", {{"filePath", (root_.path() / "missing.wav").string()}},
       "Failed to read file: No such file or directory (os error 2)"},
  };
  // A call that unexpectedly succeeds ends the test here, because error() is only meaningful on a
  // failed reply.
  for (const auto& c : cases) {
    auto reply = shell_.call("main", c.command, c.arguments);
    ASSERT_FALSE(reply.ok()) << c.command;
    EXPECT_EQ(reply.error(), c.error) << c.command;
  }
  // A refused run must not leave a progress event behind: the page learns of the failure from the
  // reply alone.
  EXPECT_TRUE(shell_.events("file-transcription-update").empty());
}

TEST_F(FileCommands, FileInfoOfAPickedFile) {
  // The file is all zero bytes with no WAV header, so the duration has to come from the size:
  // 1,536,000 bytes give 8.0 seconds, which is 192,000 bytes per second, and durationEstimated is
  // true.
  const auto file = root_.write("talk.wav", std::string(1'536'000, '\0'));
  auto reply = shell_.call("main", "get_file_info", Json{{"filePath", file.string()}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, (Json{{"name", "talk.wav"},
                          {"path", file.string()},
                          {"sizeBytes", 1'536'000},
                          {"sizeDisplay", "1.5 MB"},
                          {"extension", "WAV"},
                          {"durationSecs", 8.0},
                          {"durationDisplay", "0:08"},
                          {"durationEstimated", true}}));
}

}  // namespace
}  // namespace corvel::app
