// diarization::read_wav_samples: the whole chunk file, whatever its PCM form, as mono floats.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diarization/embedding_audio.h"
#include "support/temp_folder.h"
#include "history/wav_builder.h"

namespace corvel::diarization {
namespace {

using test::chunk;
using test::fmt_body;
using test::pcm16;
using test::put_le;
using test::riff;

// Checks that read_wav_samples turns a whole WAV file into mono floats and its sample rate,
// whatever the sample format. The table test writes each row's bytes to one path, reads them back
// and compares samples, rate or error text exactly. The small builders here make what the shared
// ones do not: an extensible fmt body, and a data chunk whose size is false.
std::string extensible_fmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                           std::uint16_t sub_format) {
  // The tag 0xFFFE says that the real format stands in the sub-format field further on, where 1
  // means PCM.
  std::string body = fmt_body(channels, rate, bits, 0xFFFE);
  // Counts the bytes after this field: 2 + 4 + 2 + 14 = 22, which makes the body 40 bytes long.
  put_le(body, 22, 2);    // extension size
  put_le(body, bits, 2);  // valid bits
  put_le(body, 0, 4);     // channel mask
  put_le(body, sub_format, 2);
  body += std::string(14, '\0');  // rest of the sub-format GUID
  return body;
}

// A "data" chunk whose header claims `size` bytes, followed by exactly `bytes` (no pad byte).
std::string claimed_data(std::uint32_t size, const std::string& bytes) {
  std::string out = "data";
  put_le(out, size, 4);
  return out + bytes;
}

// The rate defaults to 16000 for rows that do not care about it. Rows with an error leave samples
// and rate unchecked.
struct SamplesCase {
  const char* name;
  std::string bytes;
  std::vector<float> samples;
  std::uint32_t sample_rate = 16000;
  std::optional<std::string> error = std::nullopt;
};

TEST(ReadWavSamples, EveryPcmFormIsMixedToMonoAndScaled) {
  // 8-bit samples are shifted first: 255 gives (255 - 128) / 128. The 24-bit bytes 00 00 40 are
  // 0x400000, and divided by 2^23 that is 0.5. A lone 16384 in a stereo frame is 0.5 / 2 = 0.25,
  // as if the other channel were silent. Byte strings with zeros inside need an explicit length,
  // or they would end at the first zero.
  const std::vector<SamplesCase> cases = {
      {"16-bit mono", test::wav16({16384, -32768, 0}, 1, 22050), {0.5f, -1.0f, 0.0f}, 22050},
      {"16-bit stereo", test::wav16({16384, 0, -8192, -8192}, 2), {0.25f, -0.25f}},
      {"8-bit is unsigned around 128",
       riff({chunk("fmt ", fmt_body(1, 16000, 8)), chunk("data", std::string("\x00\x80\xff", 3))}),
       {-1.0f, 0.0f, 127.0f / 128}},
      {"24-bit",
       riff({chunk("fmt ", fmt_body(1, 16000, 24)),
             chunk("data", std::string("\x00\x00\x40\x00\x00\xc0", 6))}),
       {0.5f, -0.5f}},
      {"32-bit float stereo",
       riff(
           {chunk("fmt ", fmt_body(2, 16000, 32, 3)), chunk("data", test::float32({0.5f, 0.25f}))}),
       {0.375f}},
      {"extensible 16-bit",
       riff({chunk("fmt ", extensible_fmt(1, 8000, 16, 1)), chunk("data", pcm16({8192}))}),
       {0.25f},
       8000},
      {"odd-sized chunk before data",
       riff({chunk("fmt ", fmt_body(1, 16000, 16)), chunk("LIST", "odd"),
             chunk("data", pcm16({8192}))}),
       {0.25f}},
      {"a last frame cut short counts its channels over the full count",
       riff({chunk("fmt ", fmt_body(2, 16000, 16)), chunk("data", pcm16({16384, 16384, 16384}))}),
       {0.5f, 0.25f}},
      {"samples the file does not hold are left out",
       riff({chunk("fmt ", fmt_body(1, 16000, 16)), claimed_data(400, pcm16({16384}) + "\x01")}),
       {0.5f}},
      {"not a WAV", "hello world!", {}, 0, "Failed to open WAV file: not a RIFF/WAVE file"},
      {"no fmt chunk",
       riff({chunk("data", pcm16({1}))}),
       {},
       0,
       "Failed to open WAV file: data chunk before the fmt chunk"},
      {"unsupported sample size",
       riff({chunk("fmt ", fmt_body(1, 16000, 12)), chunk("data", "ab")}),
       {},
       0,
       "Failed to open WAV file: unsupported sample format 1 with 12 bits"},
  };
  test::TempFolder folder;
  for (const SamplesCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder.path() / "chunk.wav";
    test::write_file(path, c.bytes);
    const auto read = read_wav_samples(path);
    if (c.error) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), *c.error);
      // After a refusal there is no value to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error();
    // Exact comparison works because the expected values are fractions over powers of two.
    EXPECT_EQ(read->samples, c.samples);
    EXPECT_EQ(read->sample_rate, c.sample_rate);
  }
}

TEST(ReadWavSamples, AMissingFileNamesTheCause) {
  test::TempFolder folder;
  const auto read = read_wav_samples(folder.path() / "missing.wav");
  ASSERT_FALSE(read.ok());
  // The system's reason must follow the same prefix that format errors use.
  EXPECT_EQ(read.error(), "Failed to open WAV file: No such file or directory");
}

}  // namespace
}  // namespace corvel::diarization
