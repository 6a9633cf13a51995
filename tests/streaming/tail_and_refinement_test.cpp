// Tail re-transcription and chunk refinement against the stand-in server as a real child
// process, with scripted answers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <utility>

#include "runtime/child.h"
#include "streaming/chunk_refinement.h"
#include "streaming/recording_tail.h"
#include "streaming/standin_session.h"
#include "streaming/streaming_events.h"

namespace corvel::streaming {
namespace {

using namespace std::chrono_literals;
using testing::alignment;
using testing::answer;
using testing::SessionFolders;
using testing::StandinServer;
using testing::transcription;

// A 5-second tone as a 16 kHz mono 16-bit recording.
std::filesystem::path tone(const std::filesystem::path& folder, const std::string& name) {
  // SessionFolders leaves its temp_dir uncreated, and sox does not create missing folders, so the
  // folder is made here first.
  std::filesystem::create_directories(folder);
  const auto path = folder / name;
  runtime::ChildOptions options;
  options.stdout_mode = runtime::Stdio::null;
  options.stderr_mode = runtime::Stdio::null;
  auto sox = runtime::Child::spawn("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16",
                                           path.string(), "synth", "5", "sine", "440"}, options);
  EXPECT_TRUE(sox.ok());
  // The path is handed on only once sox has exited, so no test reads a half-written recording.
  if (sox.ok()) (void)sox->wait();
  return path;
}

class RecordingTailRun : public ::testing::Test {
 protected:
  // The length is the caller's claim and is not taken from the file, so a case can say 60.4
  // seconds about the five-second tone. The tail is what lies between `transcribed` and `total`.
  TailRequest request(const std::filesystem::path& audio, float transcribed, float total) {
    return {"rec-1", audio.string(), transcribed, total, "english", "Existing text.", "local"};
  }
  Json only_tail_event() {
    // A failed EXPECT does not end the function, so an empty list still reaches the return and
    // must not be asked for back(). The null Json then makes the caller's checks fail instead.
    const auto events = shell_.events(kTailCompleteEvent);
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? Json() : events.back().payload;
  }
  shell::HeadlessShell shell_;
  SessionFolders folders_;
};

TEST_F(RecordingTailRun, TranscribesFromTwoSecondsBeforeThePositionAndShiftsTheSegments) {
  // The answer is padded with blanks that tailText must not carry. The alignment times count from
  // the start of the cut audio: 0, 1 and 2 seconds.
  StandinServer server(shell_, {{"/transcribe", {transcription("  the tail words ")}},
                                {"/align", {alignment({"the", "tail", "words"})}}});
  ASSERT_TRUE(server.started());
  const auto audio = tone(folders_.resources().temp_dir, "recording_1.wav");
  TailsInProgress tails;
  ASSERT_TRUE(finalize_tail_guarded(shell_, tails, *server.service(), folders_.resources(),
                                    request(audio, 3.0f, 5.0f)).ok());
  const Json event = only_tail_event();
  EXPECT_EQ(event["tailText"], "the tail words");
  EXPECT_EQ(event["fullText"], "Existing text.");
  EXPECT_EQ(event["status"], "completed");
  EXPECT_EQ(event["speaker"], "local");
  ASSERT_EQ(event["tailSegments"].size(), 3u);
  EXPECT_EQ(event["tailSegments"][0]["start"], 1.0);  // the cut starts at 3.0 - 2.0
  // The aligner's word was "tail" without a blank. The stored segment has the blank before it, so
  // joining the segment texts gives the tail's wording.
  EXPECT_EQ(event["tailSegments"][1]["text"], " tail");
  EXPECT_EQ(event["tailSegments"][2]["speaker"], "local");
  EXPECT_TRUE(tails.lock()->empty());
  // The cut is written beside the recordings under the recording's stem plus .tail.wav, and must
  // be gone once the tail is done.
  EXPECT_FALSE(std::filesystem::exists(folders_.resources().temp_dir / "recording_1.tail.wav"));
}

TEST_F(RecordingTailRun, AnAlignmentFailureGivesOneSegmentFromStartToTotal) {
  // Only the transcription is scripted. With no answer queued for /align, the words arrive but
  // their times do not.
  StandinServer server(shell_, {{"/transcribe", {transcription("tail")}}});
  ASSERT_TRUE(server.started());
  const auto audio = tone(folders_.resources().history_audio_dir, "rec-1.wav");
  finalize_recording_tail_inner(shell_, *server.service(), folders_.resources(),
                                request(audio, 0.4f, 3.0f));
  const Json event = only_tail_event();
  ASSERT_EQ(event["tailSegments"].size(), 1u);
  // Two seconds before 0.4 would be -1.6, so the start is held at 0. The single segment runs from
  // there to the total of 3.0.
  EXPECT_EQ(event["tailSegments"][0]["start"], 0.0);
  EXPECT_FLOAT_EQ(event["tailSegments"][0]["end"].get<float>(), 3.0f);
  EXPECT_EQ(event["tailSegments"][0]["text"], "tail");
}

TEST_F(RecordingTailRun, EveryOtherOutcomeEmitsTheEmptyResult) {
  const auto inside = tone(folders_.resources().temp_dir, "recording_2.wav");
  const auto outside = tone(folders_.root() / "elsewhere", "secret.wav");
  service::ServiceManager not_running(folders_.root() / "pid");
  // Each row reaches the same empty result. The first has a tail of 60.4 - 59.5 = 0.9 seconds; the
  // last has an allowed file and a four-second tail, which leaves the stopped server as its
  // reason.
  const struct {
    const char* name;
    std::filesystem::path audio;
    float transcribed, total;
  } cases[] = {
      {"tail under 1 s", inside, 59.5f, 60.4f},
      {"recording outside the system's folders", outside, 1.0f, 5.0f},
      {"missing recording", folders_.resources().temp_dir / "gone.wav", 1.0f, 5.0f},
      {"server not running", inside, 1.0f, 5.0f},
  };
  for (const auto& c : cases) {
    // The shell is shared by all rows. Without clearing it, only_tail_event would count the events
    // of earlier rows too.
    shell_.clear_records();
    finalize_recording_tail_inner(shell_, not_running, folders_.resources(),
                                  request(c.audio, c.transcribed, c.total));
    const Json event = only_tail_event();
    EXPECT_EQ(event["tailText"], "") << c.name;
    EXPECT_EQ(event["tailSegments"], Json::array()) << c.name;
    EXPECT_EQ(event["fullText"], "Existing text.") << c.name;
  }
  // Turning a recording down must not delete it.
  EXPECT_TRUE(std::filesystem::exists(outside));
}

// A shell whose next emission fails, as a full queue or a closing window might.
class FailingOnceShell : public shell::HeadlessShell {
 public:
  bool fail_next = true;

 protected:
  void emit_impl(std::string_view event, const Json& payload) override {
    // The flag is cleared before the throw, so exactly one emission fails. The failed one never
    // reaches HeadlessShell and is not recorded; later ones are.
    if (std::exchange(fail_next, false)) throw std::runtime_error("emission failed");
    HeadlessShell::emit_impl(event, payload);
  }
};

TEST_F(RecordingTailRun, AFailedTailLeavesTheChannelFreeForTheNextOne) {
  const auto audio = tone(folders_.resources().temp_dir, "recording_3.wav");
  service::ServiceManager not_running(folders_.root() / "pid");
  TailsInProgress tails;
  FailingOnceShell shell;
  const auto tail = request(audio, 59.5f, 60.4f);  // too short: answered without the server
  // The exception passes through to the caller, so the channel's entry has to be released while
  // the stack unwinds, not by a statement after the emission.
  EXPECT_ANY_THROW((void)finalize_tail_guarded(shell, tails, not_running, folders_.resources(), tail));
  EXPECT_TRUE(tails.lock()->empty()) << "the guard of the failed tail is released";

  ASSERT_TRUE(finalize_tail_guarded(shell, tails, not_running, folders_.resources(), tail).ok());
  // One event, not two: the first attempt threw before anything was recorded. A leftover entry for
  // the channel would have kept this second tail from running.
  EXPECT_EQ(shell.events(kTailCompleteEvent).size(), 1u) << "the next tail of the channel runs";
}

class ChunkRefinementRun : public ::testing::Test {
 protected:
  // The reference is for generation 0, which a fresh session matches. The one segment covers 0 to
  // 2 seconds and its text begins with a blank, as raw segments do inside a sentence.
  RefineInputs inputs(std::shared_ptr<service::ServiceManager> service, std::string context) {
    return {SessionRef(session_, 0), std::move(service),
            {{" raw words", 0, 2, std::nullopt, std::nullopt}},
            std::move(context), "english", nullptr, 2.0};
  }
  // Both values are copied under one lock, so they belong to the same moment.
  std::pair<std::string, double> refined() {
    auto session = session_->lock();
    return {session->refined_text, session->refined_until};
  }
  shell::HeadlessShell shell_;
  SharedSession session_ = std::make_shared<runtime::Guarded<StreamingSession>>();
};

TEST_F(ChunkRefinementRun, TheAnswerIsAppendedWithABlank) {
  // A server-sent event stream, each event closed by an empty line. The single token says only
  // "Refined" while the last event's full_text says "Refined words.", so the expected text shows
  // that the latter is what gets stored.
  const std::string stream =
      "data: {\"token\":\"Refined\",\"done\":false}\n\n"
      "data: {\"token\":\"\",\"done\":true,\"full_text\":\"Refined words.\"}\n\n";
  StandinServer server(shell_, {{"/process", {Json{{"status", 200}, {"body", stream},
                                                    {"content_type", "text/event-stream"}}}}});
  ASSERT_TRUE(server.started());
  // The lock is a temporary that ends with this statement, so refine_chunk can take it afterwards.
  session_->lock()->refined_text = "Before.";
  refine_chunk(inputs(server.service(), "Before."));
  EXPECT_EQ(refined(), (std::pair<std::string, double>{"Before. Refined words.", 2.0}));
}

TEST_F(ChunkRefinementRun, WithoutAServerTheRawTextIsKeptAndThePositionMoves) {
  auto not_running = std::make_shared<service::ServiceManager>(std::filesystem::temp_directory_path());
  refine_chunk(inputs(not_running, ""));
  // The raw text goes in unchanged, leading blank included, as there is no earlier text to join it
  // to. The position still moves to 2.0, so the chunk counts as dealt with.
  EXPECT_EQ(refined(), (std::pair<std::string, double>{" raw words", 2.0}));
}

TEST_F(ChunkRefinementRun, ARefinementOfAnEarlierRecordingWritesNothing) {
  auto not_running = std::make_shared<service::ServiceManager>(std::filesystem::temp_directory_path());
  // The session now belongs to generation 1 while inputs() still refers to 0, as when a new
  // recording starts during a refinement.
  session_->lock()->generation = 1;
  refine_chunk(inputs(not_running, ""));
  // Even the fallback to the raw text is held back, and the position stays at 0, so the new
  // recording's text is untouched.
  EXPECT_EQ(refined(), (std::pair<std::string, double>{"", 0.0}));
}

}  // namespace
}  // namespace corvel::streaming
