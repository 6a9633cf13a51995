// Offline diarization: the WAV reader's mixing and resampling, the overlap rule, and whole runs
// of the real toolkit with the stand-in speaker models on a spoken two-voice dialogue.
#include "diarization/offline_diarization.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "diarization/audio_fixtures.h"
#include "diarization/resampler.h"
#include "support/temp_folder.h"

namespace corvel::diarization {
namespace {

namespace fs = std::filesystem;
using test::put_u16;
using test::put_u32;
using test::write_wav_bytes;

// The speaker-model folder with the stand-in models under the names the lookups expect.
fs::path install_models(const fs::path& folder) {
  // The second copy goes straight into the folder, which exists only because this call also
  // creates the parents. copy_file throws when its destination is already there, so a folder can
  // be filled once.
  fs::create_directories(folder / "sherpa-onnx-pyannote-segmentation-3-0");
  fs::copy_file(fs::path(CORVEL_STAND_IN_MODELS_DIR) / "stand_in_two_voice_segmentation.onnx",
                folder / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx");
  fs::copy_file(fs::path(CORVEL_STAND_IN_MODELS_DIR) / "stand_in_embedding.onnx",
                folder / "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx");
  return folder;
}

// Two frames go in: (1000, 3000) has the mean 2000 and (-4000, 0) the mean -2000. Dividing by
// 32768, a power of two, is exact in a float, so the results can be compared without a tolerance.
TEST(WavMono, StereoIntegerFramesAreTheMeanOfTheirChannelsScaledByTheWidth) {
  test::TempFolder root;
  std::string data;
  // The cast keeps the two's-complement bits, so -4000 is stored as 0xF060 and must be read back
  // as signed.
  for (std::int16_t value : {1000, 3000, -4000, 0}) put_u16(data, static_cast<std::uint16_t>(value));
  write_wav_bytes(root.path() / "a.wav", 1, 2, 16000, 16, data);
  auto audio = read_wav_mono(root.path() / "a.wav");
  ASSERT_TRUE(audio.ok()) << audio.error();
  EXPECT_EQ(audio->channels, 2);
  EXPECT_THAT(audio->samples, ::testing::ElementsAre(2000.0f / 32768, -2000.0f / 32768));
}

TEST(WavMono, WidthsAndFloatSamplesAndALastIncompleteFrame) {
  test::TempFolder root;
  // 24-bit stereo: one whole frame, then one sample of a frame that is cut short.
  std::string data24;
  // Full scale at 24 bits is 0x800000, so these are 0.5, -0.5 and 0.25. The whole frame cancels to
  // 0; the lone 0.25 is halved to 0.125.
  for (std::int32_t value : {0x400000, -0x400000, 0x200000}) {
    // WAV samples are little-endian, so the low byte goes first: -0x400000 becomes 00 00 C0, and
    // the reader has to extend the sign from the third byte.
    data24.push_back(static_cast<char>(value & 0xff));
    data24.push_back(static_cast<char>((value >> 8) & 0xff));
    data24.push_back(static_cast<char>((value >> 16) & 0xff));
  }
  write_wav_bytes(root.path() / "b24.wav", 1, 2, 16000, 24, data24);
  auto audio = read_wav_mono(root.path() / "b24.wav");
  ASSERT_TRUE(audio.ok()) << audio.error();
  // The last frame holds one sample but is still divided by both channels.
  EXPECT_THAT(audio->samples, ::testing::ElementsAre(0.0f, 0.125f));

  std::string floats;
  for (float value : {0.5f, -0.25f}) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    put_u32(floats, bits);
  }
  // Format tag 3 marks IEEE float samples. They are expected back unchanged, with no scaling by
  // the width.
  write_wav_bytes(root.path() / "f.wav", 3, 1, 16000, 32, floats);
  audio = read_wav_mono(root.path() / "f.wav");
  ASSERT_TRUE(audio.ok()) << audio.error();
  EXPECT_THAT(audio->samples, ::testing::ElementsAre(0.5f, -0.25f));
}

// The linear rule over a whole buffer at once, as the reader's block-by-block resampling must
// give it: output i at p = i / r between x[⌊p⌋] and x[min(⌊p⌋ + 1, n − 1)].
std::vector<float> resampled_whole(const std::vector<float>& x, std::uint32_t rate) {
  // The tests compare this result with the reader's for exact equality, so the order of operations
  // matters: positions and weights stay in double, and each output is narrowed to float once. A
  // different but mathematically equal formula could differ in the last bit.
  const double r = 16000.0 / rate;
  // A fractional last output is dropped: 24007 samples at 48 kHz give 8002, not 8002.33. An empty
  // input gives length 0, so the loop never reaches x.size() - 1, which would wrap around.
  const auto length = static_cast<std::size_t>(std::floor(static_cast<double>(x.size()) * r));
  std::vector<float> out;
  for (std::size_t i = 0; i < length; ++i) {
    const double p = static_cast<double>(i) / r;
    const auto j = static_cast<std::size_t>(std::floor(p));
    // Past the last input there is no right neighbour, so the last sample stands in for it. With 3
    // samples at 8 kHz, output 5 lies at p = 2.5, giving j = 2 and k = min(3, 2) = 2.
    const std::size_t k = std::min(j + 1, x.size() - 1);
    const double f = p - static_cast<double>(j);
    out.push_back(static_cast<float>(x[j] * (1.0 - f) + x[k] * f));
  }
  return out;
}

TEST(WavMono, CdStereoOfTwoSecondsBecomes32000SamplesAt16k) {
  test::TempFolder root;
  // 44100 frames a second, for 2 seconds, of 2 channels with 2 bytes each. source_samples counts
  // frames rather than channel values, hence 88200 below, and 88200 * 16000 / 44100 = 32000.
  std::string data(44100 * 2 * 2 * 2, '\0');
  write_wav_bytes(root.path() / "cd.wav", 1, 2, 44100, 16, data);
  auto audio = read_wav_mono(root.path() / "cd.wav");
  ASSERT_TRUE(audio.ok()) << audio.error();
  EXPECT_EQ(audio->source_samples, 88200u);
  EXPECT_EQ(audio->source_rate, 44100u);
  EXPECT_EQ(audio->samples.size(), 32000u);
}

TEST(WavMono, LinearResamplingInterpolatesBetweenNeighbours) {
  // 8 kHz to 16 kHz: every second output lies halfway; the last repeats the last input.
  Resampler16k resampler(8000, 3);
  for (float sample : {0.0f, 1.0f, 0.5f}) resampler.push(sample);
  // The six outputs lie at input positions 0, 0.5, 1, 1.5, 2 and 2.5; the fourth is (1.0 + 0.5) /
  // 2 = 0.75. finish() is called on an rvalue, so the resampler is given up here.
  EXPECT_THAT(std::move(resampler).finish(),
              ::testing::ElementsAre(0.0f, 0.5f, 1.0f, 0.75f, 0.5f, 0.5f));
}

TEST(WavMono, ResamplingWhileReadingGivesTheWholeBufferRule) {
  // Stereo sources longer than one read block, at rates above, below and at 16 kHz, and a count
  // of fewer samples than announced.
  for (std::uint32_t rate : {48000u, 44100u, 22050u, 8000u, 16000u}) {
    SCOPED_TRACE(rate);
    test::TempFolder root;
    std::string data;
    std::vector<float> mono;
    // Half a second plus 7 frames, so that at 48000, 44100 and 22050 Hz the output length is not
    // whole and has to be rounded down.
    const std::size_t frames = rate / 2 + 7;
    for (std::size_t i = 0; i < frames; ++i) {
      // The two channels differ in amplitude and frequency, so a reader that took just one of
      // them, or added them without halving, would not match the mean in `mono`.
      const auto left = static_cast<std::int16_t>(std::lround(9000 * std::sin(i * 0.013)));
      const auto right = static_cast<std::int16_t>(std::lround(5000 * std::cos(i * 0.029)));
      put_u16(data, static_cast<std::uint16_t>(left));
      put_u16(data, static_cast<std::uint16_t>(right));
      mono.push_back(static_cast<float>((double(left) + double(right)) / 2 / 32768.0));
    }
    write_wav_bytes(root.path() / "s.wav", 1, 2, rate, 16, data);
    auto audio = read_wav_mono(root.path() / "s.wav");
    ASSERT_TRUE(audio.ok()) << audio.error();
    EXPECT_EQ(audio->source_samples, frames);
    EXPECT_EQ(audio->samples, rate == 16000 ? mono : resampled_whole(mono, rate));

    // The announced count is too high by 1000. The output must still end according to the samples
    // actually pushed, with the last of them repeated where a neighbour is wanting, and not be
    // padded to the announced length.
    Resampler16k short_of_announced(rate, frames + 1000);
    for (float sample : mono) short_of_announced.push(sample);
    EXPECT_EQ(std::move(short_of_announced).finish(),
              rate == 16000 ? mono : resampled_whole(mono, rate));
  }
}

TEST(WavMono, FilesThatAreNoWavAreRefused) {
  test::TempFolder root;
  // The explicit length of 10 keeps the zero bytes of the header; built from the bare literal, the
  // string would end after \x04.
  const auto mp3 = root.write("talk.mp3", std::string("ID3\x04\0\0\0\0\0\0", 10) + "frames");
  EXPECT_FALSE(is_readable_wav(mp3));
  EXPECT_FALSE(read_wav_mono(mp3).ok());
  EXPECT_FALSE(is_readable_wav(root.path() / "missing.wav"));
}

struct OverlapCase {
  const char* name;
  double start, end;
  std::vector<DiarizeSegment> turns;
  std::optional<std::string> expected;
};

class OverlapRule : public ::testing::TestWithParam<OverlapCase> {};

// A segment from 1 to 3 shares one second with each of the turns 0-2 and 2-4, and the tie goes to
// the first. A segment from 5 to 6 shares 0 seconds with a turn ending at 5, which is not enough
// for a label.
TEST_P(OverlapRule, LabelsByTheLargestStrictlyPositiveOverlap) {
  const auto& c = GetParam();
  std::vector<TranscriptionSegment> segments = {{c.start, c.end, "words", std::nullopt}};
  assign_speakers_to_segments(segments, c.turns);
  EXPECT_EQ(segments[0].speaker, c.expected);
}

// The label carries the turn's speaker number as it is, counted from 0, and not the turn's
// position in the list. The case names become test names, so they may hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverlapRule,
    ::testing::Values(
        OverlapCase{"EqualOverlapsGoToTheEarlierTurn", 1.0, 3.0, {{0.0, 2.0, 1}, {2.0, 4.0, 0}},
                    "Speaker 1"},
        OverlapCase{"TouchingTurnsNeverWin", 5.0, 6.0, {{0.0, 5.0, 0}, {6.0, 8.0, 1}},
                    std::nullopt},
        OverlapCase{"TheLargerLaterOverlapWins", 1.0, 4.0, {{0.0, 2.0, 0}, {2.0, 9.0, 2}},
                    "Speaker 2"},
        OverlapCase{"NoTurnsLeaveTheSegment", 1.0, 4.0, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class DiarizeFile : public ::testing::Test {
 protected:
  test::TempFolder root_;
};

// Both the models and the audio are missing at first, so the error that comes back shows which is
// checked first: segmentation model, then embedding model, then WAV.
TEST_F(DiarizeFile, MissingModelsAreNamedBeforeTheAudioIsRead) {
  auto result = diarize_file(root_.path() / "models", root_.path() / "missing.wav", std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Segmentation model not found. Download sherpa-onnx-pyannote-segmentation-3-0/"
            "model.onnx to ~/.corvel-voice/models/");
  fs::create_directories(root_.path() / "models" / "sherpa-onnx-pyannote-segmentation-3-0");
  // One byte is enough to get past this lookup: the file has to exist, and its contents are not
  // judged before the embedding model is looked for.
  root_.write("models/sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "x");
  result = diarize_file(root_.path() / "models", root_.path() / "missing.wav", std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), ::testing::StartsWith("Embedding model not found. Download "
                                                    "3dspeaker_speech_campplus_sv_zh-cn_16k"));
}

TEST_F(DiarizeFile, AFileThatIsNoWavFailsToOpen) {
  // Valid models are needed here, since a missing one would be reported before the audio is
  // opened.
  const auto models = install_models(root_.path() / "models");
  const auto mp3 = root_.write("talk.mp3", "ID3 not a wave");
  auto result = diarize_file(models, mp3, std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), ::testing::StartsWith("Failed to open WAV file: "));
}

TEST_F(DiarizeFile, SilenceFindsNoSegments) {
  const auto models = install_models(root_.path() / "models");
  test::write_tone_wav(root_.path() / "quiet.wav", 12.0, [](double) { return 0.0; });
  auto result = diarize_file(models, root_.path() / "quiet.wav", std::nullopt);
  // Audio without speech is reported as a failure, not as a successful result with an empty list,
  // so callers must expect an error for a silent recording.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Diarization failed: No segments found or invalid pointer.");
}

// Model files the toolkit would end the process on: each gives a clear failure, and the test
// process is still here to check it.
struct MalformedCase {
  const char* name;
  // Returns the path of the file it spoiled, which the error message must then contain.
  std::function<std::string(const fs::path& models)> spoil;  // writes the bad file
  const char* reason;
};

class MalformedModel : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedModel, FailsWithAReasonAndTheProcessLives) {
  test::TempFolder root;
  const auto models = install_models(root.path() / "models");
  // Runs after both good models are in place, so exactly one of them is bad and the reason in the
  // error can be tied to it.
  const std::string bad = GetParam().spoil(models);
  test::write_tone_wav(root.path() / "tone.wav", 4.0, [](double) { return 8000.0; });
  auto result = diarize_file(models, root.path() / "tone.wav", std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), ::testing::StartsWith("Diarization failed: "));
  EXPECT_THAT(result.error(), ::testing::HasSubstr(GetParam().reason));
  EXPECT_THAT(result.error(), ::testing::HasSubstr(bad));
}

// The stand-in segmentation model rewritten without one metadata key.
std::string without_metadata(const fs::path& models, const std::string& key) {
  const auto model = models / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx";
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
  // string. After -c, sys.argv[1] is the model and sys.argv[2] the key. The kept entries are
  // collected before the list is emptied, since a protobuf repeated field cannot be assigned to.
  // Only the test's own copy is overwritten.
  EXPECT_TRUE(test::run_quietly(
      "/usr/bin/python3",
      {"-c",
       "import onnx,sys\nm=onnx.load(sys.argv[1])\n"
       "kept=[p for p in m.metadata_props if p.key!=sys.argv[2]]\n"
       "del m.metadata_props[:]\nm.metadata_props.extend(kept)\nonnx.save(m,sys.argv[1])",
       model.string(), key}));
  return model.string();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedModel,
    ::testing::Values(
        MalformedCase{"NotOnnxAtAll",
                      [](const fs::path& models) {
                        const auto model = models / "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx";
                        // The temporary stream is destroyed at the end of this statement, which
                        // flushes and closes the file before the toolkit reads it.
                        std::ofstream(model, std::ios::binary | std::ios::trunc)
                            << "<html>404 Not Found</html>";
                        return model.string();
                      },
                      "is not an ONNX model"},
        MalformedCase{"TruncatedDownload",
                      [](const fs::path& models) {
                        const auto model = models / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx";
                        // The first half keeps a genuine ONNX beginning, so looking at the leading
                        // bytes alone would not reveal the damage.
                        fs::resize_file(model, fs::file_size(model) / 2);
                        return model.string();
                      },
                      "is not an ONNX model"},
        MalformedCase{"SegmentationWithoutItsWindowSize",
                      [](const fs::path& models) { return without_metadata(models, "window_size"); },
                      "lacks the metadata \"window_size\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dialogue, TwoVoicesAreFoundAndTheSegmentsLabelledByOverlap) {
  test::TempFolder root;
  const auto models = install_models(root.path() / "models");
  const auto wav = root.path() / "dialogue.wav";
  const auto lines = test::write_dialogue(root.path() / "parts", wav);
  ASSERT_TRUE(fs::exists(wav));

  // No speaker count: the clustering threshold decides, and it finds the two voices.
  auto result = diarize_file(models, wav, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->num_speakers, 2u);
  ASSERT_GE(result->segments.size(), 2u);
  // Turns must come in order of their start. Equal starts are allowed, and the ends are not
  // compared.
  for (std::size_t i = 1; i < result->segments.size(); ++i) {
    EXPECT_LE(result->segments[i - 1].start, result->segments[i].start);
  }

  std::vector<TranscriptionSegment> segments;
  // The segments take the known times of the spoken lines, so the labels depend on the diarization
  // alone and not on a transcription.
  for (const auto& [start, end] : lines) segments.push_back({start, end, "line", std::nullopt});
  assign_speakers_to_segments(segments, result->segments);
  // Checked before the labels are dereferenced below. The lines alternate between the voices: 0
  // and 2 belong to one, 1 and 3 to the other.
  ASSERT_TRUE(segments[0].speaker && segments[1].speaker);
  EXPECT_NE(segments[0].speaker, segments[1].speaker);
  EXPECT_EQ(segments[0].speaker, segments[2].speaker);
  EXPECT_EQ(segments[1].speaker, segments[3].speaker);
  // Which voice becomes cluster 0 is left open, so the order is not checked. The extra parentheses
  // keep the macro from splitting the braced list at its comma.
  EXPECT_THAT((std::vector{*segments[0].speaker, *segments[1].speaker}),
              ::testing::UnorderedElementsAre("Speaker 0", "Speaker 1"));

  // A given count is handed over as the number of clusters.
  auto fixed = diarize_file(models, wav, 2);
  ASSERT_TRUE(fixed.ok()) << fixed.error();
  EXPECT_EQ(fixed->num_speakers, 2u);
}

TEST(DiarizeJson, KeysInOrder) {
  // 0.5 and 2.25 are exact in binary, so their printed form is short and stable. Comparing the
  // whole text, not parsed values, is what fixes the key order.
  DiarizeResult result{{{0.5, 2.25, 1}}, 1};
  EXPECT_EQ(dump_json(to_json(result)),
            R"({"segments":[{"start":0.5,"end":2.25,"speaker":1}],"num_speakers":1})");
}

}  // namespace
}  // namespace corvel::diarization
