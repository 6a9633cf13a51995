// Which server a file run is served by, through the commands as the pages call them, with real
// stand-in servers started next to the test's executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_fixture.h"
#include "diarization/audio_fixtures.h"
#include "models/model_folders.h"
#include "service/standin.h"

namespace corvel::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChosen = "whisper-base";
constexpr const char* kOther = "whisper-large-v3";

class FileRunServer : public test::CommandFixture {
 protected:
  void SetUp() override {
    // Every server started here answers one transcription, unless it cannot recognise.
    script_.write(
        Json{{"answers", {{"/transcribe", Json::array({test::transcription_answer("heard")})}}}});
    for (const char* id : {kChosen, kOther}) {
      test::write_file(models::get_cache_dir(paths_) / id / std::string(models::kCompletionMarker),
                       "");
    }
    test::write_tone_wav(chosen_file_, 3.0, [](double) { return 8000.0; });
    start(
        [](CommandTable& table) {
          bind_service_commands(table);
          bind_file_transcription_commands(table);
        },
        History::none, service_);
  }
  void TearDown() override { (void)service_->stop(); }

  Json options() const {
    return {{"model_type", "whisper"}, {"model_id", kChosen}, {"language", "english"},
            {"enable_diarization", false}, {"enable_aligner", false}};
  }

  test::StandinScript script_{root_.path() / "script.json"};
  std::shared_ptr<service::ServiceManager> service_ =
      std::make_shared<service::ServiceManager>(root_.path() / "pid", test::fast_timing());
  fs::path chosen_file_ = root_.path() / "talk.wav";
};

TEST_F(FileRunServer, AFileRunIsServedByAServerOfTheChosenModel) {
  struct Before {
    std::string name;
    std::string command;
    Json arguments;
  };
  const std::vector<Before> befores = {
      {"after Start Chat", "start_chat_service", Json{{"modelId", nullptr}}},
      {"with another speech model running", "start_service", Json{{"modelId", kOther}}},
  };
  for (const auto& before : befores) {
    for (const std::string command : {"transcribe_file_streaming", "transcribe_file"}) {
      SCOPED_TRACE(before.name + ", " + command);
      ASSERT_TRUE(shell_.call("main", "stop_service", Json::object()).ok());
      shell_.clear_records();
      (void)shell_.call("main", before.command, before.arguments);  // chat: no language model
      ASSERT_TRUE(service_->held_config().has_value()) << "a server runs beforehand";

      const auto reply = shell_.call("main", command,
                                     Json{{"filePath", chosen_file_.string()},
                                          {"options", options()}},
                                     std::chrono::minutes(2));

      ASSERT_TRUE(reply.ok()) << reply.error();
      const auto held = service_->held_config();
      ASSERT_TRUE(held.has_value());
      EXPECT_FALSE(held->chat_only);
      EXPECT_EQ(held->model_path, (models::get_cache_dir(paths_) / kChosen).string());
      const Json text = command == "transcribe_file"
                            ? (*reply)["text"]
                            : shell_.events("file-transcription-update").back().payload["text"];
      EXPECT_EQ(text, "heard");
    }
  }
}

}  // namespace
}  // namespace corvel::app
