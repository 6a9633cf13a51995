// The waveform of WAV files laid out byte by byte.
#include <cmath>

#include <gtest/gtest.h>

#include "history/waveform.h"
#include "support/temp_folder.h"
#include "wav_builder.h"

namespace corvel::test {
namespace {

using history::generate_waveform_from_wav;
using namespace std::string_literals;

// The function under test takes a path, so each case goes to disk first. gtest builds a new
// fixture for every test, so the folder and the counter start afresh each time.
class WaveformTest : public ::testing::Test {
 protected:
  Result<std::vector<float>> waveform_of(const std::string& bytes) {
    // The counter rises before use, giving case1.wav, case2.wav and so on, so a test with several
    // cases never reads the bytes of an earlier one.
    const auto file = folder.path() / ("case" + std::to_string(++count) + ".wav");
    write_file(file, bytes);
    return generate_waveform_from_wav(file.string());
  }

  // For files that must succeed. A failure is recorded and an empty vector returned, so the failed
  // result is never dereferenced; callers that index check the size first.
  std::vector<float> points_of(const std::string& bytes) {
    auto points = waveform_of(bytes);
    EXPECT_TRUE(points) << points.error();
    return points ? *points : std::vector<float>{};
  }

  TempFolder folder;
  int count = 0;
};

// Frame k holds `value(k)` in its first channel.
std::vector<std::int16_t> ramp(std::size_t frames, std::int16_t (*value)(std::size_t)) {
  std::vector<std::int16_t> samples(frames);
  for (std::size_t k = 0; k < frames; ++k) samples[k] = value(k);
  return samples;
}

TEST_F(WaveformTest, TenSecondsGiveTwoHundredPointsPeakingAtOne) {
  std::vector<std::int16_t> samples(160000);
  // Stretch 0 holds ±100 and stretch 199 holds ±20000, which still fits 16 bits. The sign flips on
  // each frame, so a level that summed signed samples would come to zero.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Louder every 800 frames, so each point is its own stretch's level.
    samples[i] = static_cast<std::int16_t>((i / 800 + 1) * 100 * ((i % 2) ? 1 : -1));
  }
  const auto points = points_of(wav16(samples));
  ASSERT_EQ(points.size(), 200u);
  EXPECT_FLOAT_EQ(points.back(), 1.0f);
  // Points are scaled by the loudest one: 100 / 20000 = 1/200 for the first, 10000 / 20000 =
  // 100/200 for the hundredth.
  EXPECT_NEAR(points[0], 1.0f / 200, 1e-6);
  EXPECT_NEAR(points[99], 100.0f / 200, 1e-6);
}

TEST_F(WaveformTest, ShortFilesGiveOnePointPerFrameAndOnlyTheFirstStretchesCount) {
  EXPECT_EQ(points_of(wav16(std::vector<std::int16_t>(100, 1000))).size(), 100u);

  // 399 frames: step 1, so only the first 200 frames are looked at; the loud rest is not.
  auto samples = ramp(399, [](std::size_t k) { return static_cast<std::int16_t>(k < 200 ? k * 10 : 32767); });
  const auto points = points_of(wav16(samples));
  ASSERT_EQ(points.size(), 200u);
  // Frame 199 holds 1990, the peak of the frames looked at, and frame 100 holds 1000, so 1000 /
  // 1990 = 100/199. Had the loud tail counted, both would be far smaller.
  EXPECT_FLOAT_EQ(points[199], 1.0f);
  EXPECT_FLOAT_EQ(points[100], 100.0f / 199);
}

TEST_F(WaveformTest, SilenceAndUnsupportedWidthsGiveZeros) {
  // 400 bytes at 8 bits are 400 frames and 600 bytes at 24 bits are 200, enough for 200 points.
  // Neither body is made of zero bytes, so the zeros come from the width.
  const std::string eight_bit = riff({chunk("fmt ", fmt_body(1, 16000, 8)), chunk("data", std::string(400, '\x7f'))});
  const std::string twenty_four = riff({chunk("fmt ", fmt_body(1, 16000, 24)), chunk("data", std::string(600, '\x55'))});
  for (const std::string& bytes : {wav16(std::vector<std::int16_t>(1000, 0)), eight_bit, twenty_four}) {
    const auto points = points_of(bytes);
    ASSERT_EQ(points.size(), 200u);
    // Silence has a peak of zero; comparing with 0 also fails on a NaN from dividing by it.
    for (float point : points) EXPECT_EQ(point, 0.0f);
  }
}

TEST_F(WaveformTest, FloatSamplesGiveTheirMagnitudes) {
  const std::string bytes =
      riff({chunk("fmt ", fmt_body(1, 16000, 32, 3)), chunk("data", float32({-0.5f, 0.25f, -1.0f, 0.0f}))});
  // The largest magnitude is already 1.0, so scaling changes nothing and only the signs go.
  EXPECT_EQ(points_of(bytes), (std::vector<float>{0.5f, 0.25f, 1.0f, 0.0f}));
}

TEST_F(WaveformTest, StereoUsesTheFirstChannelOnly) {
  // Left 1000, 2000; right always full scale.
  const auto points = points_of(wav16({1000, 32767, 2000, 32767}, 2));
  // 1000 / 2000 = 0.5. Four samples make two frames, hence two points.
  EXPECT_EQ(points, (std::vector<float>{0.5f, 1.0f}));
}

TEST_F(WaveformTest, ChunkWalkSkipsOtherChunksAndPadBytes) {
  // RIFF follows a chunk of odd size with a pad byte that the size leaves out. A walk that forgot
  // it would look for the next chunk one byte early.
  const std::string data = chunk("data", pcm16({1000, 2000}));
  const std::string cases[] = {
      riff({chunk("LIST", "INFOsome"), chunk("fmt ", fmt_body(1, 16000, 16)), data}),
      riff({chunk("fmt ", fmt_body(1, 16000, 16)), chunk("odd ", "abc"), data}),
      riff({chunk("junk", "x"), chunk("fmt ", fmt_body(1, 16000, 16) + "ext"), data}),
      riff({data, chunk("fmt ", fmt_body(1, 16000, 16))}),
  };
  for (const std::string& bytes : cases) EXPECT_EQ(points_of(bytes), (std::vector<float>{0.5f, 1.0f}));
}

TEST_F(WaveformTest, DataChunkLongerThanTheFileIsReadAsFarAsItGoes) {
  // The last argument is the size written in the chunk header: a million bytes claimed, six
  // present.
  const std::string bytes =
      riff({chunk("fmt ", fmt_body(1, 16000, 16)), chunk("data", pcm16({1000, 2000, 4000}), 1'000'000)});
  EXPECT_EQ(points_of(bytes), (std::vector<float>{0.25f, 0.5f, 1.0f}));

  // Bytes promised but absent give an empty success, unlike a declared size of zero, which fails
  // as a missing data chunk.
  const std::string no_bytes_left =
      riff({chunk("fmt ", fmt_body(1, 16000, 16)), chunk("data", "", 4096)});
  EXPECT_TRUE(points_of(no_bytes_left).empty());
}

TEST_F(WaveformTest, DataSmallerThanOneFrameGivesNoPoints) {
  // Two 16-bit channels make a frame of 4 bytes; the 2 bytes here hold no whole frame.
  EXPECT_TRUE(points_of(riff({chunk("fmt ", fmt_body(2, 16000, 16)), chunk("data", "\x01\x02")})).empty());
}

TEST_F(WaveformTest, BadFilesFailWithTheirReason) {
  // 4 bits give 0 bytes per sample by integer division. The headers with embedded zeros need the s
  // suffix, since a plain literal would end at the first zero.
  const std::pair<std::string, std::string> cases[] = {
      {riff({chunk("fmt ", fmt_body(1, 16000, 16)), chunk("data", "")}), "No data chunk found in WAV"},
      {riff({chunk("fmt ", fmt_body(1, 16000, 16))}), "No data chunk found in WAV"},
      {riff({chunk("fmt ", fmt_body(0, 16000, 16)), chunk("data", pcm16({1}))}),
       "Invalid WAV format: channels=0, bits_per_sample=16, bytes_per_sample=2"},
      {riff({chunk("fmt ", fmt_body(1, 16000, 4)), chunk("data", pcm16({1}))}),
       "Invalid WAV format: channels=1, bits_per_sample=4, bytes_per_sample=0"},
      {riff({chunk("fmt ", fmt_body(1, 16000, 16), 1'000'000)}),
       "Failed to read fmt chunk: unexpected end of file"},
      {"RIFX\x04\0\0\0WAVE"s, "Not a valid WAV file"},
      {"RIFF\x04\0\0\0AVI "s, "Not a valid WAV file"},
      {"RIFF", "Failed to read RIFF header: unexpected end of file"},
  };
  for (const auto& [bytes, expected] : cases) {
    auto points = waveform_of(bytes);
    ASSERT_FALSE(points);
    EXPECT_EQ(points.error(), expected);
  }
  auto missing = generate_waveform_from_wav((folder.path() / "missing.wav").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open audio file: No such file or directory");
}

}  // namespace
}  // namespace corvel::test
