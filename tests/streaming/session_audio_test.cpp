// A whole real-time session on the harness's PulseAudio server with the stand-in server: espeak-ng
// speech with pauses played into the virtual microphone (and heard by the sink's monitor in
// meeting mode) becomes chunks, growing transcripts and a stop result.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "recorder/pulse_server.h"
#include "support/temp_folder.h"
#include "streaming/standin_session.h"
#include "streaming/stop_result.h"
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

// A shell that can hold one running "streaming-status" of a session task in flight, as if that
// task were descheduled between reading the session and emitting, until the stop's final status
// has been recorded or, when the stop cannot get that far, a while has passed.
class StallingShell : public shell::HeadlessShell {
 public:
  void stall_next_running_status() { armed_ = true; }
  bool stalled() const { return stalled_; }
  // Called with each event before it is recorded, on the emitting thread.
  std::function<void(std::string_view event)> before_emit;

 protected:
  void emit_impl(std::string_view event, const Json& payload) override {
    if (before_emit) before_emit(event);
    if (event == kStatusEvent && payload["is_recording"] == true && armed_.exchange(false)) {
      stalled_ = true;
      const auto final_recorded = [&] {
        for (const auto& e : events(kStatusEvent)) {
          if (e.payload["is_recording"] == false) return true;
        }
        return false;
      };
      const auto until = std::chrono::steady_clock::now() + 3s;
      while (!final_recorded() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
    }
    HeadlessShell::emit_impl(event, payload);
  }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<bool> stalled_{false};
};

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

  StallingShell shell_;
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

// No network (nothing listens where the release files would be) and nothing in the model folder:
// the model that ships with the application does the chunking, and nothing is fetched or written.
TEST_F(SessionOnTheAudioServer, AFirstRecordingOfflineIsChunkedWithTheBundledModel) {
  const auto models = folders_.resources().speaker_models_dir;
  std::filesystem::remove(models / "silero_vad.onnx");
  ASSERT_TRUE(std::filesystem::is_empty(models));
  const auto speech = phrases_with_pauses(folders_.root());
  ASSERT_TRUE(manager_->start_recording(config(false), shell_).ok());
  play(speech, kSpeakers);
  const bool transcribed =
      wait_until([&] { return shell_.events(kTranscriptionUpdateEvent).size() >= 2; });
  auto result = manager_->stop_recording(shell_);
  std::string errors;
  for (const auto& status : shell_.events(kStatusEvent)) {
    if (status.payload["error"].is_string()) errors += status.payload["error"].get<std::string>() + "\n";
  }
  EXPECT_EQ(errors, "") << "the detector was not set up, or the chunks failed";
  ASSERT_TRUE(transcribed);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_NE(result->text.find("Phrase 1."), std::string::npos) << result->text;
  EXPECT_TRUE(std::filesystem::is_empty(models));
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

// The harness's other devices record what a sink plays; its Silent Source, from a sink nothing
// plays to, can only be silent. A sine source is a microphone of its own that has sound.
TEST_F(SessionOnTheAudioServer, ASilentMicrophoneIsAnnouncedOnceWithAnAlternativeThatCanHaveSound) {
  const struct {
    const char* name;
    std::optional<std::string> selected;
    bool sine_source;
    Json offered;
  } cases[] = {
      {"the default in use, the only other one silent", std::nullopt, false, nullptr},
      {"a silent one selected, a microphone beside it", std::string(kSilentSource), true, "sine"},
  };
  Timing timing = fast_session_timing();
  timing.silent_after = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualDevices devices;
    const std::string sine = unique_name("sine");
    if (c.sine_source) devices.load("module-sine-source", {"source_name=" + sine});
    auto silent = config(false);
    if (c.selected) silent.device_id = std::string("\"") + *c.selected + "\"";
    shell_.clear_records();
    manager_ = std::make_unique<StreamingManager>(server_->service(), timing);
    ASSERT_TRUE(manager_->start_recording(silent, shell_).ok());
    ASSERT_TRUE(shell_.wait_for_event(kDeviceSilentEvent, 10s).has_value());
    ASSERT_TRUE(manager_->stop_recording(shell_).ok());
    const auto announced = shell_.events(kDeviceSilentEvent);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].payload["selectedDevice"], c.selected ? Json(*c.selected) : Json(nullptr));
    EXPECT_EQ(announced[0].payload["altDeviceId"], c.offered == "sine" ? Json(sine) : c.offered);
  }
}

TEST_F(SessionOnTheAudioServer, AStopForAnEarlierRecordingLeavesTheCurrentOneRecording) {
  ASSERT_TRUE(manager_->start_recording(config(false), shell_).ok());
  const auto first = manager_->recording_generation();
  ASSERT_TRUE(manager_->stop_recording(shell_).ok());
  ASSERT_TRUE(manager_->start_recording(config(false), shell_).ok());
  shell_.clear_records();

  const auto late = manager_->stop_recording_started_as(first, shell_);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "Not recording");
  EXPECT_TRUE(manager_->get_status().is_recording);
  EXPECT_TRUE(shell_.events(kTranscriptionUpdateEvent).empty()) << "no final events went out";

  const auto second = manager_->recording_generation();
  EXPECT_NE(second, first);
  auto stopped = manager_->stop_recording_started_as(second, shell_);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  ASSERT_TRUE(stopped->audio_path.has_value());
  EXPECT_TRUE(std::filesystem::exists(*stopped->audio_path));
}

TEST_F(SessionOnTheAudioServer, TheStartsEventsGoOutWithTheSessionFree) {
  // Whoever hears the start's events may ask the session at once (a page asks for the status).
  std::vector<std::string> blocked;
  std::vector<std::future<StreamingStatus>> questions;  // answered once the start has returned
  shell_.before_emit = [&](std::string_view event) {
    questions.push_back(std::async(std::launch::async, [&] { return manager_->get_status(); }));
    if (questions.back().wait_for(5s) != std::future_status::ready) blocked.emplace_back(event);
  };
  ASSERT_TRUE(manager_->start_recording(config(false), shell_).ok());
  shell_.before_emit = nullptr;
  for (auto& question : questions) question.wait();
  EXPECT_TRUE(blocked.empty()) << "emitted under the session lock: " << blocked.front();
  ASSERT_TRUE(manager_->stop_recording(shell_).ok());
}

TEST_F(SessionOnTheAudioServer, NoRunningStatusFollowsTheStopsFinalStatus) {
  ASSERT_TRUE(manager_->start_recording(config(false), shell_).ok());
  shell_.stall_next_running_status();
  ASSERT_TRUE(wait_until([&] { return shell_.stalled(); }));
  ASSERT_TRUE(manager_->stop_recording(shell_).ok());
  std::this_thread::sleep_for(300ms);  // any tick still under way has had its turn

  const auto statuses = shell_.events(kStatusEvent);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().payload["is_recording"], false)
      << "last status: " << statuses.back().payload.dump();
}

TEST_F(SessionOnTheAudioServer, AServerThatStaysAwayEndsTheKeptChunkWithTheError) {
  const auto speech = phrases_with_pauses(folders_.root());
  Timing timing = fast_session_timing();
  timing.service_ready_limit = 200ms;
  timing.kept_chunk_limit = 4000ms;
  // A server that was never started: every request fails and it never becomes ready.
  manager_ = std::make_unique<StreamingManager>(std::make_shared<service::ServiceManager>(), timing);
  ASSERT_TRUE(manager_->start_recording(config(false), shell_).ok());
  play(speech, kSpeakers);

  const auto failure = [&]() -> std::string {
    for (const auto& status : shell_.events(kStatusEvent)) {
      if (status.payload["error"].is_string()) return status.payload["error"];
    }
    return "";
  };
  EXPECT_TRUE(wait_until([&] { return !failure().empty(); })) << "the page hears why nothing is transcribed";
  auto result = manager_->stop_recording(shell_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_GT(result->transcribed_duration, 0.0f) << "the loop moved past the kept chunk";
  EXPECT_TRUE(std::filesystem::exists(*result->audio_path)) << "its audio stays in the recording";
  // The stop says why its text is empty, so that the page keeps the recording.
  EXPECT_TRUE(result->text.empty());
  EXPECT_EQ(stop_streaming_json(*result).value("error", ""), failure());
}

// A temporary folder below one that another user may write in (no sticky bit) could be swapped
// for his own mid-recording: such a folder is refused before anything is recorded into it, with
// the reason, and he finds nothing there.
TEST_F(SessionOnTheAudioServer, ATemporaryFolderBelowOneOthersMayWriteInIsRefusedBeforeAnythingIsRecorded) {
  namespace fs = std::filesystem;
  fs::permissions(folders_.root(), static_cast<fs::perms>(0755));
  const fs::path shared = folders_.root() / "shared";  // others may write here, no sticky bit
  fs::create_directories(shared / "tmp");
  fs::permissions(shared, fs::perms::all);
  StreamingConfig session = config(false);
  session.resources.temp_dir = shared / "tmp" / "corvel-voice";
  const auto started = manager_->start_recording(session, shell_);
  ASSERT_FALSE(started.ok()) << "a recording began in a folder another user may swap";
  EXPECT_NE(started.error().find(shared.string()), std::string::npos) << started.error();
  EXPECT_NE(started.error().find("others can write to"), std::string::npos) << started.error();
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(shared); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 0u) << "nothing is recorded below the refused folder";
}

}  // namespace
}  // namespace corvel::streaming
