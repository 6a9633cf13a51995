// Our declarations of the toolkit's structs against the library itself: each object is made
// with debug output on and an unusual value in every field, and what the library prints back
// shows whether it read each field where we wrote it.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/temp_folder.h"
#include "sherpa/c_api.h"
#include "sherpa/handles.h"
#include "sherpa/library.h"

namespace corvel::sherpa {
namespace {

using ::testing::HasSubstr;

const std::string kSileroModel = CORVEL_SILERO_VAD_MODEL;
const std::string kEmbeddingModel =
    std::string(CORVEL_STAND_IN_MODELS_DIR) + "/stand_in_embedding.onnx";
const std::string kSegmentationModel =
    std::string(CORVEL_STAND_IN_MODELS_DIR) + "/stand_in_segmentation.onnx";

// Sends the process's standard error to a file while it lives; text() reads what arrived.
class StderrCapture {
 public:
  // Works on the descriptor, not the stream, so output is caught however the library writes to
  // standard error. The flush comes first, or text buffered earlier would land in the file.
  StderrCapture() : file_(folder_.path() / "stderr.txt") {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }

  // Ends the capture before reading, so that buffered text has reached the file. Later output goes
  // to the real standard error, and a second call reads the same file again.
  std::string text() {
    restore();
    return test::read_file(file_);
  }

 private:
  void restore() {
    // A negative saved_ means standard error is already back, so the destructor does nothing after
    // text().
    if (saved_ < 0) return;
    // Flushed while the descriptor still points at the file; after dup2() the buffered rest would
    // go to the real standard error.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  // Declared before file_, whose initializer needs the folder's path.
  test::TempFolder folder_;
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST(SherpaAbi, TheLoadedLibraryIsTheVersionWeDeclare) {
  // Each test makes this check itself, since gtest can run any one of them alone.
  const auto checked = ensure_library();
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_STREQ(SherpaOnnxGetVersionStr(), "1.13.8");
}

TEST(SherpaAbi, VoiceActivityDetectorConfig) {
  ASSERT_TRUE(ensure_library().ok());
  SherpaOnnxVadModelConfig config{};
  // The fractions are exact in binary, so they print as written, and no two numbers here are
  // equal, so swapped fields would show. The struct has the window size, 512, before the longest
  // speech, 17.5, while the library prints them the other way round.
  config.silero_vad = {kSileroModel.c_str(), 0.125f, 0.375f, 0.625f, 512, 17.5f};
  config.sample_rate = 16000;
  config.num_threads = 3;
  config.provider = "cpu";
  config.debug = 1;
  config.ten_vad = {"", 0.875f, 0.0625f, 0.1875f, 768, 12.5f};
  StderrCapture capture;
  const VadHandle detector(SherpaOnnxCreateVoiceActivityDetector(&config, 42.5f));
  // Read straight after creation, so the text compared is what making the detector printed.
  const std::string printed = capture.text();
  ASSERT_TRUE(detector);
  EXPECT_THAT(printed, HasSubstr("SileroVadModelConfig(model=\"" + kSileroModel +
                                 "\", threshold=0.125, min_silence_duration=0.375, "
                                 "min_speech_duration=0.625, max_speech_duration=17.5, "
                                 "window_size=512"));
  EXPECT_THAT(printed, HasSubstr("TenVadModelConfig(model=\"\", threshold=0.875, "
                                 "min_silence_duration=0.0625, min_speech_duration=0.1875, "
                                 "max_speech_duration=12.5, window_size=768)"));
  EXPECT_THAT(printed,
              HasSubstr("sample_rate=16000, num_threads=3, provider=\"cpu\", debug=True)"));
}

TEST(SherpaAbi, SpeakerEmbeddingExtractorConfig) {
  ASSERT_TRUE(ensure_library().ok());
  // The third value is the debug flag; without it the library would not print the configuration
  // compared below.
  const SherpaOnnxSpeakerEmbeddingExtractorConfig config{kEmbeddingModel.c_str(), 3, 1, "cpu"};
  StderrCapture capture;
  const ExtractorHandle extractor(SherpaOnnxCreateSpeakerEmbeddingExtractor(&config));
  const std::string printed = capture.text();
  ASSERT_TRUE(extractor);
  EXPECT_THAT(printed, HasSubstr("SpeakerEmbeddingExtractorConfig(model=\"" + kEmbeddingModel +
                                 "\", num_threads=3, debug=True, provider=\"cpu\")"));
  EXPECT_EQ(SherpaOnnxSpeakerEmbeddingExtractorDim(extractor.get()), 80);
}

TEST(SherpaAbi, SpeakerEmbeddingManagerMatches) {
  ASSERT_TRUE(ensure_library().ok());
  const ManagerHandle manager(SherpaOnnxCreateSpeakerEmbeddingManager(3));
  ASSERT_TRUE(manager);
  // The stored voice has length 2 and the probe length 1, so the score tells cosine from a plain
  // dot product: 2 * 0.6 / (2 * 1) = 0.6, where the bare product would be 1.2.
  const float voice[3] = {2, 0, 0};
  EXPECT_EQ(SherpaOnnxSpeakerEmbeddingManagerAdd(manager.get(), "first voice", voice), 1);
  EXPECT_EQ(SherpaOnnxSpeakerEmbeddingManagerAdd(manager.get(), "first voice", voice), 0)
      << "a label is taken once";
  const float probe[3] = {0.6f, 0.8f, 0};
  const BestMatchesHandle matches(
      SherpaOnnxSpeakerEmbeddingManagerGetBestMatches(manager.get(), probe, 0.5f, 1));
  ASSERT_TRUE(matches);
  ASSERT_EQ(matches->count, 1);
  EXPECT_FLOAT_EQ(matches->matches[0].score, 0.6f);
  EXPECT_STREQ(matches->matches[0].name, "first voice");
  // The score of 0.6 passed the threshold of 0.5 above but misses 0.7, and then the library
  // returns null rather than an empty list.
  EXPECT_FALSE(BestMatchesHandle(
      SherpaOnnxSpeakerEmbeddingManagerGetBestMatches(manager.get(), probe, 0.7f, 1)));
}

TEST(SherpaAbi, OfflineSpeakerDiarizationConfig) {
  ASSERT_TRUE(ensure_library().ok());
  SherpaOnnxOfflineSpeakerDiarizationConfig config{};
  // Two threads here and three for the embedding model tell the nested configurations apart in the
  // printed text.
  config.segmentation = {{kSegmentationModel.c_str(), 0.375f}, 2, 1, "cpu"};
  config.embedding = {kEmbeddingModel.c_str(), 3, 1, "cpu"};
  config.clustering = {4, 0.75f, 1};
  config.min_duration_on = 0.125f;
  config.min_duration_off = 0.625f;
  StderrCapture capture;
  const DiarizationHandle diarization(SherpaOnnxCreateOfflineSpeakerDiarization(&config));
  const std::string printed = capture.text();
  ASSERT_TRUE(diarization);
  EXPECT_THAT(
      printed,
      HasSubstr(
          "OfflineSpeakerDiarizationConfig(segmentation=OfflineSpeakerSegmentationModelConfig("
          "pyannote=OfflineSpeakerSegmentationPyannoteModelConfig(model=\"" +
          kSegmentationModel +
          "\", window_shift_ratio=0.375), num_threads=2, debug=True, provider=\"cpu\"), "
          "embedding=SpeakerEmbeddingExtractorConfig(model=\"" +
          kEmbeddingModel +
          "\", num_threads=3, debug=True, provider=\"cpu\"), "
          "clustering=FastClusteringConfig(num_clusters=4, threshold=0.75, "
          "compute_confidence=True), "
          "min_duration_on=0.125, min_duration_off=0.625)"));
  // The rate is not set in the configuration above, so this value comes from the library.
  EXPECT_EQ(SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(diarization.get()), 16000);
}

}  // namespace
}  // namespace corvel::sherpa
