// A whole real-time session on the harness's PulseAudio server with the stand-in server: espeak-ng
// speech with pauses played into the virtual microphone (and heard by the sink's monitor in
// meeting mode) becomes chunks, growing transcripts and a stop result.
#include <gtest/gtest.h>

#include "recorder/pulse_server.h"
#include "support/temp_folder.h"
#include "streaming/standin_session.h"
#include "streaming/streaming_manager.h"

namespace corvel::streaming {
namespace {

using namespace std::chrono_literals;
using namespace recorder::testing;
using testing::alignment;
using testing::SessionFolders;
using testing::StandinServer;
using testing::transcription;

Timing fast_session_timing() {
  Timing timing;
  timing.pass_interval = 1000ms;
  timing.service_ready_limit = 2000ms;
  timing.service_poll = 50ms;
  timing.loop_done_limit = 20000ms;
  timing.refine_limit = 2000ms;
  return timing;
}

// Three phrases with two seconds of silence around each, as one sound file.
std::filesystem::path phrases_with_pauses(const std::filesystem::path& folder) {
  std::vector<std::string> parts;
  int index = 0;
  for (const char* text : {"The meeting starts at nine.", "Please bring the report.",
                           "We finish before lunch."}) {
    const auto spoken = speak(text, folder);
    const auto padded = folder / ("padded" + std::to_string(index++) + ".wav");
    run("sox", {spoken.string(), "-r", "16000", "-c", "1", padded.string(), "pad", "1", "2"});
    parts.push_back(padded.string());
  }
  const auto all = folder / "phrases.wav";
  parts.push_back(all.string());
  run("sox", parts);
  return all;
}

Json scripted_answers() {
  Json transcribe = Json::array(), align = Json::array();
  for (int i = 1; i <= 12; ++i) {
    transcribe.push_back(transcription(" Phrase " + std::to_string(i) + "."));
    align.push_back(alignment({"Phrase", std::to_string(i) + "."}));
  }
  return {{"/transcribe", transcribe}, {"/align", align}};
}

class SessionOnTheAudioServer : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_PULSE();
    server_ = std::make_unique<StandinServer>(shell_, scripted_answers());
    ASSERT_TRUE(server_->started());
    manager_ = std::make_unique<StreamingManager>(server_->service(), fast_session_timing());
  }
  void TearDown() override { manager_.reset(); }

  StreamingConfig config(bool meeting_mode) {
    StreamingConfig config;
    config.interval_secs = 1.0f;
    config.meeting_mode = meeting_mode;
    config.resources = folders_.resources();
    return config;
  }

  shell::HeadlessShell shell_;
  SessionFolders folders_;
  std::unique_ptr<StandinServer> server_;
  std::unique_ptr<StreamingManager> manager_;
};

TEST_F(SessionOnTheAudioServer, SpeechWithPausesBecomesAGrowingTranscriptAndAStopResult) {
  const auto speech = phrases_with_pauses(folders_.root());
  ASSERT_TRUE(manager_->start_recording(config(false), shell_).ok());
  EXPECT_EQ(manager_->start_recording(config(false), shell_).error(), "Already recording");
  play(speech, kSpeakers);
  ASSERT_TRUE(wait_until([&] { return shell_.events(kTranscriptionUpdateEvent).size() >= 3; }));

  auto result = manager_->stop_recording(shell_);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto updates = shell_.events(kTranscriptionUpdateEvent);
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(updates.front().payload["text"], "");  // the start's
  for (std::size_t i = 2; i + 1 < updates.size(); ++i) {
    const std::string before = updates[i - 1].payload["text"], now = updates[i].payload["text"];
    EXPECT_GT(now.size(), before.size());
    EXPECT_EQ(now.substr(0, before.size()), before) << "the text grows at its end";
    EXPECT_TRUE(updates[i].payload["segments"].is_null()) << "no speaker labels, no tracker";
  }
  EXPECT_EQ(updates.back().payload["is_final"], true);
  EXPECT_EQ(updates.back().payload["text"], result->text);
  EXPECT_NE(result->text.find("Phrase 1."), std::string::npos) << result->text;
  EXPECT_EQ(result->text.find(".Phrase"), std::string::npos) << "chunks run together: " << result->text;
  EXPECT_FALSE(result->segments.empty());
  ASSERT_TRUE(result->audio_path.has_value());
  EXPECT_TRUE(std::filesystem::exists(*result->audio_path));
  EXPECT_GT(result->duration, 5.0f);
  EXPECT_GT(result->transcribed_duration, 0.0f);
  EXPECT_LE(result->transcribed_duration, result->duration);
  EXPECT_EQ(shell_.events().back().name, kStatusEvent);
  EXPECT_EQ(shell_.events().back().payload["is_recording"], false);
  EXPECT_FALSE(manager_->get_status().is_recording);
  EXPECT_EQ(manager_->stop_recording(shell_).error(), "Not recording");
}

TEST_F(SessionOnTheAudioServer, MeetingModeTranscribesTheMonitorAsTheRemoteChannel) {
  const auto speech = phrases_with_pauses(folders_.root());
  ASSERT_TRUE(manager_->start_recording(config(true), shell_).ok());
  play(speech, kSpeakers);
  ASSERT_TRUE(wait_until([&] { return !shell_.events(kRemoteTranscriptionUpdateEvent).empty(); }));
  auto result = manager_->stop_recording(shell_);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto remote = shell_.events(kRemoteTranscriptionUpdateEvent);
  ASSERT_GE(remote.size(), 2u);
  for (const auto& segment : remote.front().payload["segments"]) EXPECT_EQ(segment["speaker"], "remote");
  EXPECT_EQ(remote.back().payload["is_final"], true);
  ASSERT_TRUE(result->remote_audio_path.has_value());
  EXPECT_FALSE(result->remote_segments.empty());
  for (const auto& segment : result->segments) EXPECT_EQ(segment.speaker, "local");
  EXPECT_FALSE(shell_.events(kRemoteAudioLevelEvent).empty());
}

TEST_F(SessionOnTheAudioServer, AStopGivesARefinementThatNeverAnswersOnlyItsLimit) {
  // A downloaded language model makes every chunk start a refinement; this server never answers.
  test::write_file(folders_.resources().model_cache_dir / "qwen3.5-4b-4bit" / ".download_complete");
  Json answers = scripted_answers();
  answers["/process"] = Json::array({Json{{"delay_ms", 600000}}});
  server_ = std::make_unique<StandinServer>(shell_, answers);
  ASSERT_TRUE(server_->started());
  manager_ = std::make_unique<StreamingManager>(server_->service(), fast_session_timing());

  ASSERT_TRUE(manager_->start_recording(config(false), shell_).ok());
  play(phrases_with_pauses(folders_.root()), kSpeakers);
  ASSERT_TRUE(wait_until([&] { return shell_.events(kTranscriptionUpdateEvent).size() >= 2; }));
  const auto began = std::chrono::steady_clock::now();
  auto result = manager_->stop_recording(shell_);
  const auto stopping = std::chrono::steady_clock::now() - began;

  ASSERT_TRUE(result.ok()) << result.error();
  // The refinement's limit (2 s here) and the final pass, never the request's own minutes.
  EXPECT_LT(stopping, 30s);
  EXPECT_NE(result->text.find("Phrase 1."), std::string::npos) << result->text;
  EXPECT_EQ(result->refined_text, "");
  EXPECT_EQ(result->refined_until, 0.0);
}

TEST_F(SessionOnTheAudioServer, ASilentMicrophoneIsAnnouncedOnceWithAnAlternative) {
  auto silent = config(false);
  silent.device_id = std::string("\"") + kSilentSource + "\"";
  Timing timing = fast_session_timing();
  timing.silent_after = 300ms;
  manager_ = std::make_unique<StreamingManager>(server_->service(), timing);
  ASSERT_TRUE(manager_->start_recording(silent, shell_).ok());
  ASSERT_TRUE(shell_.wait_for_event(kDeviceSilentEvent, 10s).has_value());
  ASSERT_TRUE(manager_->stop_recording(shell_).ok());
  const auto announced = shell_.events(kDeviceSilentEvent);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].payload["selectedDevice"], kSilentSource);
  EXPECT_NE(announced[0].payload["altDeviceId"], kSilentSource);
}

}  // namespace
}  // namespace corvel::streaming
