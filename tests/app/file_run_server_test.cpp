// Which server a file run is served by, through the commands as the pages call them, with real
// stand-in servers started next to the test's executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/command_fixture.h"
#include "diarization/audio_fixtures.h"
#include "models/model_folders.h"
#include "runtime/task.h"
#include "service/standin.h"

namespace corvel::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChosen = "whisper-base";
constexpr const char* kOther = "whisper-large-v3";
constexpr const char* kLanguageModel = "qwen3.5-4b-4bit";

class FileRunServer : public test::CommandFixture {
 protected:
  void SetUp() override {
    // Every server started here answers one transcription, unless it cannot recognise.
    const Json loaded{{"status", 200}, {"body", "{}"}, {"content_type", "application/json"}};
    script_.write(Json{{"answers",
                        {{"/transcribe", Json::array({test::transcription_answer("heard")})},
                         {"/llm/load", Json::array({loaded, loaded})}}}});
    for (const char* id : {kChosen, kOther, kLanguageModel}) {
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

// A running speech server serves the file whatever model it runs: replacing it would cut the
// work of whoever started it. A chat server with nothing using it gives way to the chosen model,
// with the chat's language model loaded beside it so that the chat goes on.
TEST_F(FileRunServer, AFileRunUsesARunningSpeechServerAndReplacesAnIdleChatServer) {
  const fs::path cache = models::get_cache_dir(paths_);
  struct Before {
    std::string name;
    std::string command;
    Json arguments;
    std::string model;  // the model the file is transcribed with
    std::optional<std::string> language_model;
  };
  const std::vector<Before> befores = {
      {"after Start Chat", "start_chat_service", Json{{"modelId", kLanguageModel}}, kChosen,
       (cache / kLanguageModel).string()},
      {"with another speech model running", "start_service", Json{{"modelId", kOther}}, kOther,
       (cache / kLanguageModel).string()},
  };
  for (const auto& before : befores) {
    for (const std::string command : {"transcribe_file_streaming", "transcribe_file"}) {
      SCOPED_TRACE(before.name + ", " + command);
      ASSERT_TRUE(shell_.call("main", "stop_service", Json::object()).ok());
      shell_.clear_records();
      const auto prepared = shell_.call("main", before.command, before.arguments);
      ASSERT_TRUE(prepared.ok()) << prepared.error();
      ASSERT_TRUE(service_->held_config().has_value()) << "a server runs beforehand";

      const auto reply = shell_.call("main", command,
                                     Json{{"filePath", chosen_file_.string()},
                                          {"options", options()}},
                                     std::chrono::minutes(2));

      ASSERT_TRUE(reply.ok()) << reply.error();
      const auto held = service_->held_config();
      ASSERT_TRUE(held.has_value());
      EXPECT_FALSE(held->chat_only);
      EXPECT_EQ(held->model_path, (cache / before.model).string());
      EXPECT_EQ(held->llm_model_path, before.language_model);
      const Json text = command == "transcribe_file"
                            ? (*reply)["text"]
                            : shell_.events("file-transcription-update").back().payload["text"];
      EXPECT_EQ(text, "heard");
    }
  }
}

// While the language model answers on the chat server, replacing that server would cut the
// answer: the file run is refused with the reason, and the chat server stays.
TEST_F(FileRunServer, AFileRunLeavesABusyChatServerAndSaysWhy) {
  ASSERT_TRUE(shell_.call("main", "start_chat_service", Json{{"modelId", kLanguageModel}}).ok());
  std::atomic<bool> answered = false;
  state_.work_in_flight->track("a chat answer", runtime::spawn("answer", [&](std::stop_token) {
    while (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }));

  const auto reply = shell_.call("main", "transcribe_file_streaming",
                                 Json{{"filePath", chosen_file_.string()}, {"options", options()}},
                                 std::chrono::minutes(2));
  answered = true;

  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(),
            "The server is busy with a chat answer: the file can be transcribed once it has ended.");
  const auto held = service_->held_config();
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->chat_only);
  EXPECT_TRUE(shell_.events("file-transcription-update").empty());
}

}  // namespace
}  // namespace corvel::app
