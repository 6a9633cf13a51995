// The real-time commands as the pages call them, through the real command table and dispatcher,
// on the harness's audio server with the stand-in server started by the commands themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/bindings.h"
#include "app/dispatcher.h"
#include "app/stand_in_state.h"
#include "models/model_folders.h"
#include "recorder/pulse_server.h"
#include "recorder/signal_analysis.h"
#include "recorder/wav_file.h"
#include "service/service_events.h"
#include "service/standin.h"
#include "shell/headless_shell.h"
#include "support/build_settings.h"
#include "support/paths.h"
#include "support/temp_folder.h"

namespace corvel::app {
namespace {

using namespace std::chrono_literals;
using namespace recorder::testing;
namespace fs = std::filesystem;

constexpr const char* kModel = "whisper-base";

class StreamingCommands : public ::testing::Test {
 protected:
  StreamingCommands() {
    test::write_file(models::get_cache_dir(paths_) / kModel / models::kCompletionMarker, "");
    CommandTable table = CommandTable::standard();
    bind_streaming_commands(table);
    dispatcher_ = std::make_unique<Dispatcher>(std::move(table), shell_, state_, paths_,
                                               support::build_settings());
    shell_.set_command_handler(dispatcher_->handler());
  }
  ~StreamingCommands() override { (void)state_.service->stop(); }

  Result<Json> call(const char* command, std::optional<std::string> device = std::nullopt) {
    Json arguments = Json::object();
    if (std::string(command) == "start_streaming") {
      arguments = Json{{"modelId", kModel}, {"language", "english"}};
      if (device) arguments["deviceId"] = *device;
    }
    return shell_.call("main", command, arguments, 60s);
  }
  bool is_recording() {
    auto status = call("get_streaming_status");
    return status.ok() && (*status)["is_recording"] == true;
  }

  test::TempFolder root_;
  support::Paths paths_ = support::Paths::under(root_.path());
  test::StandinScript script_{root_.path() / "standin.json"};
  shell::HeadlessShell shell_;
  // Its PID file in the test's own folder: a start clears only the leftovers of this test.
  AppState state_ = test::make_state(
      nullptr, {}, std::make_shared<service::ServiceManager>(root_.path() / "pid"));
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The first start's server start is still waiting when that recording is stopped and a second
// one begins; when it then fails, it stops nothing: the second recording goes on.
TEST_F(StreamingCommands, AFailedServerStartStopsOnlyTheRecordingItWasStartedFor) {
  SKIP_WITHOUT_PULSE();
  script_.write(Json{{"listen_delay_ms", 600000}});  // a server that never answers
  ASSERT_TRUE(call("start_streaming").ok());
  ASSERT_TRUE(wait_until([&] { return state_.service->held_config().has_value(); }));
  ASSERT_TRUE(call("stop_streaming").ok());

  script_.write(Json::object());  // the next server answers at once
  ASSERT_TRUE(call("start_streaming").ok());
  ASSERT_TRUE(is_recording());
  (void)state_.service->stop();  // the first start's wait ends: it fails

  bool failed = false;
  while (!failed) {
    const auto event = shell_.wait_for_event(service::kLoadingEvent, 20s);
    ASSERT_TRUE(event.has_value()) << "the first start did not fail";
    failed = event->payload["status"] == "error";
  }
  EXPECT_TRUE(is_recording()) << "the failure stopped the second recording";

  // The second start, which ran after the first, brings its server up; noting the model is the
  // last thing its task does with the state and the shell.
  EXPECT_TRUE(wait_until([&] { return state_.current_model->get() == kModel; }));
  EXPECT_TRUE(state_.service->get_status().model_loaded);
  EXPECT_TRUE(call("stop_streaming").ok());
}

// How far ahead of what it has played a sink has rendered, as the server reports it.
std::optional<long> sink_latency_usec(const std::string& sink) {
  std::istringstream lines(run("pactl", {"list", "sinks"}));
  bool ours = false;
  for (std::string line; std::getline(lines, line);) {
    if (const auto name = line.find("Name: "); name != std::string::npos) {
      ours = line.substr(name + 6) == sink;
    } else if (const auto latency = line.find("Latency: "); ours && latency != std::string::npos) {
      return std::stol(line.substr(latency + 9));
    }
  }
  return std::nullopt;
}

// A steady tone on a 48 kHz stereo microphone, recorded for four seconds: the file holds the
// audio the server delivered from the start's reply to the stop, nothing lost at either end, and
// the length the stop reports, in its final status and its reply, is the file's. The tone is
// played at a microphone's latency: a virtual sink fed by a player at the default two seconds
// renders that far ahead, and what it rendered before the recording's stream existed is never
// delivered to it.
TEST_F(StreamingCommands, TheRecordingHoldsTheAudioFromTheStartsReplyToTheStop) {
  SKIP_WITHOUT_PULSE();
  VirtualDevices devices;
  const auto microphone = devices.add_microphone("Tone Microphone", "format=float32le rate=48000 channels=2");
  const fs::path tone = root_.path() / "tone.wav";
  run("sox", {"-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", tone.string(), "synth", "15",
              "sine", "440", "vol", "0.5"});
  std::thread player([&] { run("paplay", {"--device=" + microphone.sink, "--latency-msec=20", tone.string()}); });
  ASSERT_TRUE(wait_until([&] {
    const auto latency = sink_latency_usec(microphone.sink);
    return latency && *latency < 40'000;
  })) << "the tone does not play at a microphone's latency";

  const auto before_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("start_streaming", microphone.source).ok());
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4s);
  const auto before_stop = std::chrono::steady_clock::now();
  auto stopped = call("stop_streaming");
  const auto after_stop = std::chrono::steady_clock::now();
  ASSERT_TRUE(stopped.ok()) << stopped.error();

  const WavFile wav = read_wav((*stopped)["audioPath"].get<std::string>());
  const double seconds = static_cast<double>(wav.samples.size()) / 16000.0;
  const std::chrono::duration<double> at_least = before_stop - started;
  const std::chrono::duration<double> at_most = after_stop - before_start;
  EXPECT_GE(seconds, at_least.count() - 0.05);
  EXPECT_LE(seconds, at_most.count() + 0.05);
  const auto sounding = loud_span(wav.samples);
  ASSERT_TRUE(sounding.has_value());
  EXPECT_GE(sounding->length(), wav.samples.size() - 800) << "the tone sounds throughout";
  const auto status = shell_.events("streaming-status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().payload["is_recording"], false);
  EXPECT_FLOAT_EQ(status.back().payload["duration"].get<float>(), static_cast<float>(seconds));
  // The reply carries the same length: the one the record is stored with.
  EXPECT_FLOAT_EQ((*stopped)["duration"].get<float>(), static_cast<float>(seconds));
  player.join();
}

// A server that prints why and exits during its start: the pages hear one error, the start's own
// E002 with every line the server wrote as its detail, and the recording is stopped.
TEST_F(StreamingCommands, AServerThatExitsAtStartIsOneErrorWithItsOutputAsTheDetail) {
  SKIP_WITHOUT_PULSE();
  script_.write(Json{{"output", Json::array({Json{{"stream", "stdout"}, {"text", "Loading model"}},
                                             Json{{"stream", "stderr"}, {"text", "Traceback (most recent call last):"}},
                                             Json{{"stream", "stderr"}, {"text", "RuntimeError: no usable device"}}})},
                     {"exit", Json{{"code", 1}}}});
  ASSERT_TRUE(call("start_streaming").ok());
  ASSERT_TRUE(wait_until([&] { return !is_recording(); }, 60s)) << "the failed start stops the recording";
  // The task's last step came right after the stop: by now it has taken it.
  std::this_thread::sleep_for(1s);
  std::vector<Json> errors;
  for (const auto& event : shell_.events(service::kLoadingEvent)) {
    if (event.payload["status"] == "error") errors.push_back(event.payload);
  }
  ASSERT_EQ(errors.size(), 1u) << dump_json(Json(errors));
  EXPECT_EQ(errors[0]["errorCode"], "E002");
  const std::string detail = errors[0].value("detail", "");
  for (const char* line : {"Loading model", "Traceback (most recent call last):", "RuntimeError: no usable device"})
    EXPECT_NE(detail.find(line), std::string::npos) << line << " missing from " << detail;
}

// A server that never comes up stops the recording, which the core keeps for the page: its stop
// collects it, audio and all, with the start's failure as the reason it has no text; once.
TEST_F(StreamingCommands, ARecordingWhoseServerNeverComesUpIsKeptWithTheReason) {
  SKIP_WITHOUT_PULSE();
  script_.write(Json{{"exit", Json{{"code", 1}}}});
  ASSERT_TRUE(call("start_streaming").ok());
  ASSERT_TRUE(wait_until([&] { return !is_recording(); }, 60s)) << "the failed start stops the recording";
  std::optional<std::string> failure;
  for (const auto& event : shell_.events(service::kLoadingEvent)) {
    if (event.payload["status"] == "error") failure = event.payload["message"].get<std::string>();
  }
  ASSERT_TRUE(failure.has_value());

  const auto kept = call("stop_streaming");
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ((*kept)["text"], "");
  EXPECT_EQ((*kept).value("error", ""), *failure);
  ASSERT_TRUE((*kept)["audioPath"].is_string()) << dump_json(*kept);
  EXPECT_TRUE(fs::exists((*kept)["audioPath"].get<std::string>()));

  const auto again = call("stop_streaming");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Not recording");
}

}  // namespace
}  // namespace corvel::app
