// Voice-activity chunking with the real Silero detector on speech that espeak-ng makes and sox
// turns into a 16 kHz mono 16-bit recording with pauses.
#include "streaming/vad_chunker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "runtime/child.h"
#include "streaming/wav_helpers.h"
#include "support/fake_release_files.h"

namespace corvel::streaming {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the detector and its set-up end to end. Speech is synthesised, padded with silence and
// joined into one recording whose phrase limits are known, and the segments that come out are held
// against those limits. Samples go in through feed, finished segments come out through drain, and
// flush closes speech that is still open, so another drain has to follow it. The later tests give
// set_up_vad a model folder, a bundled path and a fake release server, and judge its choice by the
// returned value, the files left behind and the request count.
const std::filesystem::path kModel = CORVEL_SILERO_VAD_MODEL;

// A failed ASSERT leaves this function but not its caller, so a test carries on after a tool has
// failed and may report follow-up failures. The first message names the program.
void run(const std::string& program, const std::vector<std::string>& arguments) {
  runtime::ChildOptions options;
  options.stdout_mode = runtime::Stdio::null;
  options.stderr_mode = runtime::Stdio::null;
  auto child = runtime::Child::spawn(program, arguments, options);
  ASSERT_TRUE(child.ok()) << program << ": " << child.error();
  const auto status = child->wait();
  ASSERT_TRUE(status.ok() && status->code() == 0) << program << " failed";
}

// The range ends at 1e6 seconds, more than eleven days, so it covers the whole file and relies on
// the reader cutting the end at the data. ASSERT needs a void function, so a read error is
// recorded with EXPECT and an empty vector goes back.
std::vector<float> samples_of(const std::filesystem::path& wav) {
  auto samples = read_wav_samples_range(wav, 0.0f, 1e6f);
  EXPECT_TRUE(samples.ok()) << samples.error();
  return samples.ok() ? *samples : std::vector<float>{};
}

// One phrase spoken, at 16 kHz mono 16-bit, with `lead` and `trail` seconds of silence.
std::filesystem::path spoken(const std::filesystem::path& folder, const std::string& name,
                             const std::string& text, double lead, double trail) {
  const auto raw = folder / (name + ".espeak.wav");
  const auto wav = folder / (name + ".wav");
  run("espeak-ng", {"-w", raw.string(), text});
  // The pad effect stands after the output file because sox reads effects there.
  run("sox", {raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string(), "pad",
              std::to_string(lead), std::to_string(trail)});
  return wav;
}

// Loose bounds for one phrase: its segment must lie inside them, not match them.
struct Phrase {
  double begin;  // seconds in the recording, silence around the speech included
  double end;
};

class VadChunking : public ::testing::Test {
 protected:
  // Three phrases, each with 0.8 s of silence before and 1.2 s after it: pauses of 2 s.
  void SetUp() override {
    const std::vector<std::string> texts = {"The meeting starts at nine tomorrow.",
                                            "Please bring the quarterly report.",
                                            "We will finish before lunch."};
    std::vector<std::string> parts;
    double at = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto part = spoken(folder_.path(), "phrase" + std::to_string(i), texts[i], 0.8, 1.2);
      // The length is measured because it depends on the voice, and it includes the 2 s of
      // padding. Parts of 4.0 s and 3.5 s would give the phrases 0 to 4.0 and 4.0 to 7.5.
      const double seconds = static_cast<double>(samples_of(part).size()) / kVadSampleRate;
      phrases_.push_back({at, at + seconds});
      at += seconds;
      parts.push_back(part.string());
    }
    recording_ = folder_.path() / "recording.wav";
    // Given several files, sox joins the inputs in order and writes to the last name, so the
    // recording has to come after the parts.
    parts.push_back(recording_.string());
    run("sox", parts);
  }

  static void expect_one_segment_per_phrase(const std::vector<SpeechSegment>& segments,
                                            const std::vector<Phrase>& phrases) {
    // Stops on a wrong count, because the loop uses the segment index on phrases too.
    ASSERT_EQ(segments.size(), phrases.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      SCOPED_TRACE(i);
      // Neighbouring phrases share a limit inside the pause, 1.2 s after one and 0.8 s before the
      // next, so a segment may reach a little into the silence and still pass.
      EXPECT_GE(segments[i].start_seconds(), phrases[i].begin);
      EXPECT_LE(segments[i].end_seconds(), phrases[i].end);
      EXPECT_GE(segments[i].samples.size(), 4000u) << "a phrase is longer than 0.25 s";
    }
  }

  test::TempFolder folder_;
  std::filesystem::path recording_;
  std::vector<Phrase> phrases_;
};

// A phrase may straddle two passes, so this holds only if the detector keeps its state from one
// feed to the next.
TEST_F(VadChunking, PassesOfThreeSecondsGiveOneSegmentPerPhrase) {
  auto made = create_vad(kModel);
  ASSERT_TRUE(made.ok()) << made.error();
  VoiceActivityDetector& vad = *made;
  std::vector<SpeechSegment> segments;
  const float duration = static_cast<float>(phrases_.back().end);
  // Passes meet without gap or overlap: a 10 s recording is read from 0, 3, 6 and 9 s, and the
  // last read is cut at the end of the data.
  for (float fed = 0; fed < duration; fed += 3.0f) {
    const auto samples = read_wav_samples_range(recording_, fed, fed + 3.0f);
    ASSERT_TRUE(samples.ok()) << samples.error();
    ASSERT_TRUE(vad.feed(*samples).ok());
    auto closed = vad.drain();
    ASSERT_TRUE(closed.ok()) << closed.error();
    // Appending after each pass keeps the segments in time order, which the comparison by index
    // needs.
    segments.insert(segments.end(), closed->begin(), closed->end());
  }
  ASSERT_TRUE(vad.flush().ok());
  auto rest = vad.drain();
  ASSERT_TRUE(rest.ok());
  segments.insert(segments.end(), rest->begin(), rest->end());
  expect_one_segment_per_phrase(segments, phrases_);
}

// The detector makes one decision per call it is given; fed a whole recording in one call it
// would hear one stretch of speech. The binding feeds it window by window.
TEST_F(VadChunking, ARecordingFedInOneCallStillSplitsAtThePauses) {
  auto made = create_vad(kModel);
  ASSERT_TRUE(made.ok()) << made.error();
  VoiceActivityDetector& vad = *made;
  // No flush follows, so the last phrase has to be closed by its own 1.2 s of trailing silence.
  ASSERT_TRUE(vad.feed(samples_of(recording_)).ok());
  auto segments = vad.drain();
  ASSERT_TRUE(segments.ok());
  expect_one_segment_per_phrase(*segments, phrases_);
}

TEST_F(VadChunking, SpeechRunningToTheEndIsClosedOnlyByTheFlush) {
  const auto cut = folder_.path() / "cut.wav";
  // The first phrase cut off 1.2 s into its speech.
  run("sox", {recording_.string(), cut.string(), "trim", "0", "2.0"});
  auto made = create_vad(kModel);
  ASSERT_TRUE(made.ok()) << made.error();
  VoiceActivityDetector& vad = *made;
  const std::vector<float> samples = samples_of(cut);
  ASSERT_TRUE(vad.feed(samples).ok());
  auto before = vad.drain();
  ASSERT_TRUE(before.ok());
  // The cut leaves no pause after the speech, so nothing may be reported as finished yet.
  EXPECT_TRUE(before->empty());

  ASSERT_TRUE(vad.flush().ok());
  auto after = vad.drain();
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  // The flushed segment should reach the end of the input, about 2.0 s, with 0.1 s of tolerance.
  EXPECT_NEAR(after->front().end_seconds(), static_cast<double>(samples.size()) / kVadSampleRate,
              0.1);
  EXPECT_TRUE(vad.drain()->empty()) << "drained segments are gone";
}

// At 16 kHz, -800 samples would be -0.05 s. The start is clamped before the length is added, so
// the end is 8000 / 16000 = 0.5 s and not 0.45 s.
TEST(VadSegment, ANegativeStartCountsAsZero) {
  const SpeechSegment segment{-800, std::vector<float>(8000, 0.1f)};
  EXPECT_EQ(segment.start_seconds(), 0.0);
  EXPECT_EQ(segment.end_seconds(), 0.5);
}

TEST(CreateVad, AModelTheToolkitCannotLoadIsAnErrorNotACrash) {
  test::TempFolder folder;
  const auto garbage = folder.path() / "silero_vad.onnx";
  test::write_file(garbage, "not an onnx model");
  const auto broken = create_vad(garbage);
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error(), StartsWith("Failed to create VAD: "));
  // The text after the prefix must carry the loader's own reason.
  EXPECT_THAT(broken.error(), HasSubstr("Protobuf parsing failed"));

  const auto missing = create_vad(folder.path() / "missing.onnx");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), StartsWith("Failed to create VAD: "));
}

// Nothing is put into either model path here, so each test starts with an empty model folder and
// adds the files its case needs.
class VadSetUp : public ::testing::Test {
 protected:
  std::filesystem::path models() const { return folder_.path() / ".corvel-voice" / "models"; }
  // A build that shipped no model.
  std::filesystem::path no_bundle() const { return folder_.path() / "share" / kVadModelFile; }

  test::TempFolder folder_;
  test::FakeReleaseFiles release_;
};

TEST_F(VadSetUp, AMissingModelIsDownloadedOnceThenFound) {
  release_.set_file(test::kVadModelPath, test::read_file(kModel));
  EXPECT_TRUE(set_up_vad(models(), release_.base_url(), no_bundle()).has_value());
  EXPECT_EQ(test::read_file(models() / kVadModelFile), test::read_file(kModel));
  // The second call must load the file the first one stored, hence one request for two calls.
  EXPECT_TRUE(set_up_vad(models(), release_.base_url(), no_bundle()).has_value());
  EXPECT_EQ(release_.requests(test::kVadModelPath), 1);
}

TEST_F(VadSetUp, NoDetectorWhenTheDownloadFails) {
  // No file was registered with the server, so the download fails, and there is no bundled model
  // to fall back on.
  EXPECT_FALSE(set_up_vad(models(), release_.base_url(), no_bundle()).has_value());
  EXPECT_FALSE(std::filesystem::exists(models() / kVadModelFile)) << "a 404 body is not written";
}

TEST_F(VadSetUp, AModelThatCannotBeLoadedIsDownloadedOnceMore) {
  release_.set_file(test::kVadModelPath, test::read_file(kModel));
  test::write_file(models() / kVadModelFile, "damaged");
  EXPECT_TRUE(set_up_vad(models(), release_.base_url(), no_bundle()).has_value());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary files.
  EXPECT_TRUE(test::read_file(models() / kVadModelFile) == test::read_file(kModel));
  EXPECT_EQ(release_.requests(test::kVadModelPath), 1);
}

TEST_F(VadSetUp, AModelThatStillCannotBeLoadedAfterTheSecondDownloadGivesNoDetector) {
  release_.set_file(test::kVadModelPath, "still damaged");
  test::write_file(models() / kVadModelFile, "damaged");
  EXPECT_FALSE(set_up_vad(models(), release_.base_url(), no_bundle()).has_value());
  // One request shows that set-up gives up after a bad download instead of fetching again and
  // again.
  EXPECT_EQ(release_.requests(test::kVadModelPath), 1);
}

TEST_F(VadSetUp, AnEmptyFolderUsesTheBundledModelAndFetchesNothing) {
  EXPECT_TRUE(set_up_vad(models(), release_.base_url(), kModel).has_value());
  EXPECT_EQ(release_.requests(test::kVadModelPath), 0);
  // The bundled model is used where it lies and is not copied into the model folder.
  EXPECT_FALSE(std::filesystem::exists(models() / kVadModelFile));
}

TEST_F(VadSetUp, AModelThatCannotBeLoadedGivesWayToTheBundledOne) {
  test::write_file(models() / kVadModelFile, "damaged");
  EXPECT_TRUE(set_up_vad(models(), release_.base_url(), kModel).has_value());
  EXPECT_EQ(release_.requests(test::kVadModelPath), 0);
  // The damaged file must be gone, so a later start does not trip over it again.
  EXPECT_FALSE(std::filesystem::exists(models() / kVadModelFile));
}

TEST_F(VadSetUp, ABundledModelThatCannotBeLoadedIsReplacedByADownload) {
  release_.set_file(test::kVadModelPath, test::read_file(kModel));
  // Here the bundled path does exist but holds garbage, so being present is not enough: the model
  // must also load.
  test::write_file(no_bundle(), "damaged");
  EXPECT_TRUE(set_up_vad(models(), release_.base_url(), no_bundle()).has_value());
  EXPECT_EQ(release_.requests(test::kVadModelPath), 1);
}

// The tests run from the build folder's bin/, which has the model beside it as the install tree
// has: the loops' set-up finds it without being told.
TEST_F(VadSetUp, TheBuildShipsTheModelBesideItsExecutables) {
  ASSERT_TRUE(std::filesystem::exists(bundled_vad_model())) << bundled_vad_model();
  EXPECT_TRUE(test::read_file(bundled_vad_model()) == test::read_file(kModel));
  // The server has no model to offer, so success with zero requests can come only from the bundled
  // file.
  EXPECT_TRUE(set_up_vad(models(), release_.base_url()).has_value());
  EXPECT_EQ(release_.requests(test::kVadModelPath), 0);
}

}  // namespace
}  // namespace corvel::streaming
