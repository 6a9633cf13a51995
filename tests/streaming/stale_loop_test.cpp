// A transcription loop left over from an earlier recording (its stop timed out while the server
// was still answering) must leave the next recording alone, against the stand-in server.
#include <gtest/gtest.h>

#include <thread>

#include "recorder/pulse_server.h"
#include "streaming/local_loop.h"
#include "streaming/standin_session.h"
#include "streaming/streaming_events.h"

namespace corvel::streaming {
namespace {

using namespace std::chrono_literals;
using recorder::testing::run;
using recorder::testing::speak;
using recorder::testing::wait_until;
using testing::alignment;
using testing::SessionFolders;
using testing::StandinServer;
using testing::transcription;

TEST(StaleLoop, AnAnswerArrivingAfterTheNextStartIsNeitherStoredNorShown) {
  shell::HeadlessShell shell;
  SessionFolders folders;
  Json late = transcription("Stale words.");
  late["delay_ms"] = 3000;
  StandinServer server(shell, {{"/transcribe", {late}}, {"/align", {alignment({"Stale", "words."})}}});
  ASSERT_TRUE(server.started());

  // The earlier recording, stopped: the loop's final pass takes all of it as one chunk.
  const auto temp = folders.resources().temp_dir;
  std::filesystem::create_directories(temp);
  const auto spoken = speak("The meeting starts at nine.", folders.root());
  const auto recording = temp / "earlier.wav";
  run("sox", {spoken.string(), "-r", "16000", "-c", "1", "-b", "16", recording.string(), "pad",
              "0.5", "1.5"});
  auto session = std::make_shared<runtime::Guarded<StreamingSession>>();
  {
    auto earlier = session->lock();
    earlier->generation = 1;
    earlier->audio_path = recording;
    earlier->final_duration = 4.0f;
    earlier->config.resources = folders.resources();
  }
  Timing timing;
  timing.service_poll = 50ms;
  LoopSignals signals;
  LocalLoopInputs inputs{{SessionRef(session, 1), server.service(), &shell, signals, timing},
                         nullptr, folders.resources()};
  std::jthread loop([inputs](std::stop_token stop) { transcription_loop(inputs, stop); });

  // The chunk's work file lives while its transcription is asked for; then the next recording
  // takes the session over.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(temp / "earlier.vad_chunk.wav"); }));
  {
    auto next = session->lock();
    next->generation = 2;
    next->is_recording = true;
    next->final_duration.reset();
    next->text = "Next recording.";
  }
  ASSERT_TRUE(signals.done->wait_for(20s)) << "the loop did not end";

  auto next = session->lock();
  EXPECT_EQ(next->text, "Next recording.");
  EXPECT_TRUE(next->segments.empty());
  EXPECT_EQ(next->transcribed_duration, 0.0f);
  EXPECT_TRUE(shell.events(kTranscriptionUpdateEvent).empty());
  EXPECT_TRUE(shell.events(kStatusEvent).empty());
}

}  // namespace
}  // namespace corvel::streaming
