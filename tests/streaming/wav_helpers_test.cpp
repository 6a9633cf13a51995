// The WAV helpers on files laid out byte by byte: growing copies, odd chunks, odd final bytes,
// lying sizes.
#include "streaming/wav_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "streaming/allocation_ceiling.h"
#include "support/temp_folder.h"
#include "history/wav_builder.h"

namespace corvel::streaming {
namespace {

using test::chunk;
using test::fmt_body;
using test::pcm16;
using test::put_le;
using test::riff;

// Checks the WAV helpers against files built in memory, where the place and claimed size of each
// chunk are known. Most tests are tables: each row is written to a temporary file, one helper runs
// on it, and the result, the error text or the rewritten bytes are compared exactly. Header repair
// comes before reading and cutting, because a copy of a running recording has data size 0 and both
// refuse it until it is repaired. The table tests for reading, cutting and the silence check run
// under a memory ceiling, so a false size in a header cannot lead to a huge buffer unnoticed.
constexpr std::uint32_t kRate = 10;  // 10 frames a second keeps the offsets readable

// No helper call may ask for more than this at once, whatever a header claims: the files here
// are a few hundred bytes, the largest honest buffer is one 32 KiB silence block.
constexpr std::size_t kCallMemoryBound = 1 << 20;
// Far above the 1 MiB bound, so a buffer sized from the claim would show up in the ceiling check.
constexpr std::uint32_t k256MiB = 256u << 20;
// The largest value a 32-bit size field can hold: adding even a pad byte to it in 32 bits wraps
// round to 0.
constexpr std::uint32_t kNear4GiB = 0xFFFFFFFF;

// A 36-byte file whose "fmt " chunk claims `claimed` bytes: only its 16 real bytes follow.
std::string lying_fmt(std::uint32_t claimed, std::uint32_t rate = kRate) {
  std::string out = "RIFF";
  // 28 is the true size after this field: 4 for "WAVE", 8 for the chunk header and 16 for the
  // body. Only the fmt size lies.
  put_le(out, 28, 4);
  out += "WAVEfmt ";
  put_le(out, claimed, 4);
  return out + fmt_body(1, rate, 16);
}

// Runs one helper call under the memory bound and checks it kept to it.
template <class Call>
auto bounded(Call&& call) {
  // The ceiling has to exist before the call and outlive it, or the call's allocations would go
  // unmeasured.
  test::AllocationCeiling ceiling(kCallMemoryBound);
  auto result = call();
  EXPECT_LE(ceiling.largest_request(), kCallMemoryBound);
  return result;
}

// Little-endian, as RIFF stores its sizes: 16 becomes the bytes 10 00 00 00 in hex.
std::string u32(std::uint32_t value) {
  std::string out;
  put_le(out, value, 4);
  return out;
}

// Reads back what u32 writes, so 11 00 00 00 in hex gives 17. The cast to unsigned char keeps
// bytes of 0x80 and above from turning negative. Four bytes must exist from `at` on, since the
// index is not checked.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

// A recording as the recorder leaves it while it still runs: RIFF and data sizes 0.
std::string growing(const std::string& audio, const std::string& chunks_before_data = "") {
  // Without extra chunks the data size field lies at 40: 12 bytes of RIFF header, 24 of fmt chunk
  // and 4 of "data". The samples start at 44.
  return "RIFF" + u32(0) + "WAVE" + chunk("fmt ", fmt_body(1, kRate, 16)) + chunks_before_data +
         "data" + u32(0) + audio;
}

// Gives 1000, 2000, 3000 and so on, so a value tells which frame it came from. The count must stay
// at 32 or below: 33,000 does not fit 16 bits.
std::vector<std::int16_t> ramp(int count) {
  std::vector<std::int16_t> samples;
  for (int i = 0; i < count; ++i) samples.push_back(static_cast<std::int16_t>(1000 * (i + 1)));
  return samples;
}

// An int16 fits a float exactly and 32768 is a power of two, so these values are exact and the
// tests can compare with == instead of a tolerance.
std::vector<float> floats(const std::vector<std::int16_t>& samples) {
  std::vector<float> out;
  for (std::int16_t s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
  return out;
}

class WavHelpers : public ::testing::Test {
 protected:
  // A second call with the same name replaces the file, which is how the table loops reuse one
  // path.
  std::filesystem::path write(const std::string& bytes, const std::string& name = "in.wav") {
    const auto path = folder_.path() / name;
    test::write_file(path, bytes);
    return path;
  }

  test::TempFolder folder_;
};

// A row with an error is a refusal, and its two size fields stay unused.
struct FixCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> error;
  std::size_t data_size_at = 0;  // where the data chunk's size field lies
  std::uint32_t data_size = 0;   // what it must say afterwards
};

TEST_F(WavHelpers, FixWavHeaderMakesTheSizesAgreeWithTheCopy) {
  const std::string audio = pcm16(ramp(8));
  // The chunk takes 8 + 3 + 1 = 12 bytes, which moves the data size field from 40 to 52. A walk
  // that forgot the pad byte would miss the data chunk by one.
  const std::string list_odd = chunk("LIST", "abc");  // 3 bytes and a pad byte
  // The data size counts bytes and not samples: 16 bytes of audio with half a sample behind them
  // give 17. The 43-byte row is one byte short of the 44-byte header, which on its own is accepted
  // with data size 0.
  const std::vector<FixCase> cases = {
      {"growing copy", growing(audio), std::nullopt, 40, 16},
      {"odd final byte of a sample half written", growing(audio + "\x7f"), std::nullopt, 40, 17},
      {"odd-sized chunk before data", growing(audio, list_odd), std::nullopt, 52, 16},
      {"sizes already right", test::wav16(ramp(8), 1, kRate), std::nullopt, 40, 16},
      {"header without samples", growing(""), std::nullopt, 40, 0},
      {"43 bytes", growing("").substr(0, 43), "File too small to be a valid WAV"},
      {"not RIFF", "RIFX" + growing(audio).substr(4), "Not a valid WAV file"},
  };
  for (const FixCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write(c.bytes);
    const auto fixed = fix_wav_header(path);
    if (c.error) {
      ASSERT_FALSE(fixed.ok());
      EXPECT_EQ(fixed.error(), *c.error);
      EXPECT_EQ(test::read_file(path), c.bytes) << "a refused file is left alone";
      continue;
    }
    ASSERT_TRUE(fixed.ok()) << fixed.error();
    const std::string after = test::read_file(path);
    // The repair works in place and must not change the length. This check also guards the reads
    // at fixed offsets below.
    ASSERT_EQ(after.size(), c.bytes.size());
    // RIFF's size leaves out its own 8-byte header: a 60-byte file says 52.
    EXPECT_EQ(u32_at(after, 4), c.bytes.size() - 8);
    EXPECT_EQ(u32_at(after, c.data_size_at), c.data_size);
    // Everything behind the size field, the samples included, must be untouched.
    EXPECT_EQ(after.substr(c.data_size_at + 4), c.bytes.substr(c.data_size_at + 4));
  }
}

// The file has 12 + 24 + 28 = 64 bytes, so the RIFF size becomes 56 and all bytes from offset 8 on
// stay as they were. Lacking a data chunk is not an error for the repair.
TEST_F(WavHelpers, FixWavHeaderWithoutDataChunkOnlySetsTheRiffSize) {
  const std::string bytes = "RIFF" + u32(0) + "WAVE" + chunk("fmt ", fmt_body(1, kRate, 16)) +
                            chunk("LIST", std::string(20, 'x'));
  const auto path = write(bytes);
  ASSERT_TRUE(fix_wav_header(path).ok());
  const std::string after = test::read_file(path);
  EXPECT_EQ(u32_at(after, 4), bytes.size() - 8);
  EXPECT_EQ(after.substr(8), bytes.substr(8));
}

TEST_F(WavHelpers, FixWavHeaderOfAMissingFileNamesTheCause) {
  const auto fixed = fix_wav_header(folder_.path() / "missing.wav");
  ASSERT_FALSE(fixed.ok());
  EXPECT_EQ(fixed.error(), "Failed to open WAV file: No such file or directory");
}

TEST_F(WavHelpers, AGrowingCopyIsReadableOnlyAfterItsHeaderRepair) {
  const std::vector<std::int16_t> samples = ramp(8);
  const auto path = write(growing(pcm16(samples)));
  const auto out = folder_.path() / "chunk.wav";

  // Data size 0 counts as no data chunk, though the samples are there. The two helpers word that
  // refusal differently.
  const auto unread = read_wav_samples_range(path, 0.0f, 10.0f);
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error(), "Invalid WAV: missing fmt or data chunk");
  const auto uncut = extract_wav_segment(path, out, 0.0f, std::nullopt);
  ASSERT_FALSE(uncut.ok());
  EXPECT_EQ(uncut.error(), "No data chunk found in WAV");

  ASSERT_TRUE(fix_wav_header(path).ok());
  const auto read = read_wav_samples_range(path, 0.0f, 10.0f);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, floats(samples));
  ASSERT_TRUE(extract_wav_segment(path, out, 0.0f, std::nullopt).ok());
  // For plain 16-bit mono, a cut of the whole range gives the same bytes as building the file
  // directly.
  EXPECT_EQ(test::read_file(out), test::wav16(samples, 1, kRate));
}

// `samples` is looked at only when `error` is empty, and rows that succeed can leave `error` out.
struct RangeCase {
  const char* name;
  std::string bytes;
  float start;
  float end;
  std::vector<float> samples;
  std::optional<std::string> error = std::nullopt;
};

TEST_F(WavHelpers, ReadWavSamplesRangeReadsWholeFramesOfTheRange) {
  const std::vector<std::int16_t> samples = ramp(10);  // 1 s at 10 Hz
  const std::string mono = test::wav16(samples, 1, kRate);
  // The means are 2000, -3000 and 32767. The last pair sums to 65534, so the channels must be
  // added in a type wider than 16 bits.
  const std::vector<std::int16_t> stereo_frames = {1000, 3000, -2000, -4000, 32767, 32767};
  const std::string odd_before = riff({chunk("fmt ", fmt_body(1, kRate, 16)),
                                       chunk("junk", "12345"), chunk("data", pcm16(samples))});
  // Seven bytes of data hold three 2-byte frames. The seventh is dropped, not read as half a
  // sample.
  const std::string odd_final_byte =
      riff({chunk("fmt ", fmt_body(1, kRate, 16)), chunk("data", pcm16(ramp(3)) + "\x01")});
  // Half-open like the range itself: 0.2 s to 0.5 s at 10 Hz is frames 2, 3 and 4, so part(2, 5).
  const auto part = [&](int from, int to) {
    return floats(std::vector<std::int16_t>(samples.begin() + from, samples.begin() + to));
  };
  // In the rows with false data sizes the range reaches past the 4 real bytes, so the read must
  // fail instead of returning fewer samples. An end of 1e9 s is 1e10 frames, more than 32 bits can
  // count, so the range does not limit the read either. Zero channels make a frame of 0 bytes,
  // which has to be refused before anything is divided by it.
  const std::vector<RangeCase> cases = {
      {"inside", mono, 0.2f, 0.5f, part(2, 5)},
      {"end past the data is cut there", mono, 0.7f, 9.0f, part(7, 10)},
      {"start at the end of the data", mono, 1.0f, 2.0f, {}},
      {"start past the data", mono, 5.0f, 6.0f, {}},
      {"negative start counts as 0", mono, -3.0f, 0.2f, part(0, 2)},
      {"stereo frames become their mean",
       test::wav16(stereo_frames, 2, kRate),
       0.0f,
       1.0f,
       {2000.0f / 32768, -3000.0f / 32768, 32767.0f / 32768}},
      {"odd-sized chunk before data", odd_before, 0.0f, 0.3f, part(0, 3)},
      {"odd final byte is no sample", odd_final_byte, 0.0f, 1.0f, floats(ramp(3))},
      {"24-bit",
       riff({chunk("fmt ", fmt_body(1, kRate, 24)), chunk("data", std::string(30, '\1'))}),
       0.0f,
       1.0f,
       {},
       "Unsupported bits_per_sample: 24"},
      {"no channels",
       riff({chunk("fmt ", fmt_body(0, kRate, 16)), chunk("data", pcm16(samples))}),
       0.0f,
       1.0f,
       {},
       "Invalid WAV: frame size is 0"},
      {"fmt shorter than 16 bytes",
       riff({chunk("fmt ", fmt_body(1, kRate, 16).substr(0, 14)), chunk("data", pcm16(samples))}),
       0.0f,
       1.0f,
       {},
       "Invalid WAV: missing fmt or data chunk"},
      {"data claims more than the file holds",
       riff({chunk("fmt ", fmt_body(1, kRate, 16)), chunk("data", pcm16(ramp(2)), 20)}),
       0.0f,
       1.0f,
       {},
       "Read data: unexpected end of file"},
      {"data claims 256 MiB",
       riff({chunk("fmt ", fmt_body(1, kRate, 16)), chunk("data", pcm16(ramp(2)), k256MiB)}),
       0.0f,
       1e9f,
       {},
       "Read data: unexpected end of file"},
      {"data claims 0xFFFFFFFF",
       riff({chunk("fmt ", fmt_body(1, kRate, 16)), chunk("data", pcm16(ramp(2)), kNear4GiB)}),
       0.0f,
       1e9f,
       {},
       "Read data: unexpected end of file"},
      {"fmt claims 256 MiB", lying_fmt(k256MiB), 0.0f, 1.0f, {}, "Read fmt: unexpected end of file"},
      {"fmt claims 0xFFFFFFFF",
       lying_fmt(kNear4GiB),
       0.0f,
       1.0f,
       {},
       "Read fmt: unexpected end of file"},
      {"not a WAV", "RIFF" + u32(4) + "AVI ", 0.0f, 1.0f, {}, "Not a valid WAV file"},
      {"shorter than a RIFF header",
       "RIFF",
       0.0f,
       1.0f,
       {},
       "Failed to read RIFF header: unexpected end of file"},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write(c.bytes);
    // Failing calls are measured too, since the false headers are the ones that could ask for too
    // much.
    const auto read = bounded([&] { return read_wav_samples_range(path, c.start, c.end); });
    if (c.error) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), *c.error);
    } else {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, c.samples);
    }
  }
}

TEST_F(WavHelpers, ReadWavSamplesRangeOfAMissingFileNamesTheCause) {
  const auto read = read_wav_samples_range(folder_.path() / "missing.wav", 0.0f, 1.0f);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Failed to open WAV: No such file or directory");
}

// `fails` decides how `expected` is read: as the bytes of the new file or as the error text.
struct CutCase {
  const char* name;
  std::string bytes;
  float start;
  std::optional<float> end;
  std::string expected;  // the whole new file, or the error text
  bool fails = false;
};

TEST_F(WavHelpers, ExtractWavSegmentWritesTheSourceFormatAndTheCut) {
  const std::vector<std::int16_t> samples = ramp(10);
  const std::string fmt = fmt_body(1, kRate, 16);
  const std::string mono = test::wav16(samples, 1, kRate);
  // Expected cuts are whole files with fresh headers. At 20 bytes a second, 0.3 s to 0.6 s is
  // bytes 6 to 12 of the data, which is frames 3 to 5.
  const auto cut = [&](int from, int to) {
    return test::wav16(std::vector<std::int16_t>(samples.begin() + from, samples.begin() + to), 1,
                       kRate);
  };
  // An 18-byte fmt chunk (with its extension size) travels unchanged.
  const std::string fmt18 = fmt + std::string(2, '\0');
  // With two fmt chunks the later one counts: the first one's two channels would double the byte
  // rate, and 0.2 s would cut 8 bytes instead of 4. An empty cut is an error here, while reading
  // such a range just gives no samples. Rate 0 makes the byte rate 0, so times cannot be turned
  // into offsets.
  const std::vector<CutCase> cases = {
      {"inside", mono, 0.3f, 0.6f, cut(3, 6)},
      {"to the end without an end", mono, 0.8f, std::nullopt, cut(8, 10)},
      {"end past the data is cut there", mono, 0.5f, 4.0f, cut(5, 10)},
      {"odd-sized chunk before data",
       riff({chunk("fmt ", fmt), chunk("LIST", "odd"), chunk("data", pcm16(samples))}), 0.0f, 0.2f,
       cut(0, 2)},
      {"later fmt chunk replaces the first",
       riff({chunk("fmt ", fmt_body(2, kRate, 16)), chunk("fmt ", fmt),
             chunk("data", pcm16(samples))}),
       0.0f, 0.2f, cut(0, 2)},
      {"longer fmt chunk kept whole", riff({chunk("fmt ", fmt18), chunk("data", pcm16(samples))}),
       0.0f, 0.1f, riff({chunk("fmt ", fmt18), chunk("data", pcm16({1000}))})},
      {"start past the data", mono, 2.0f, 3.0f, "Segment size is 0", true},
      {"empty range", mono, 0.4f, 0.4f, "Segment size is 0", true},
      {"no fmt chunk", riff({chunk("data", pcm16(samples))}), 0.0f, 1.0f,
       "No fmt chunk found in WAV", true},
      {"data size 0", riff({chunk("fmt ", fmt), chunk("data", "")}), 0.0f, 1.0f,
       "No data chunk found in WAV", true},
      {"sample rate 0", riff({chunk("fmt ", fmt_body(1, 0, 16)), chunk("data", pcm16(samples))}),
       0.0f, 1.0f,
       "Invalid WAV format: sample_rate=0, channels=1, bits_per_sample=16, bytes_per_second=0",
       true},
      {"data claims more than the file holds",
       riff({chunk("fmt ", fmt), chunk("data", pcm16(ramp(2)), 20)}), 0.0f, std::nullopt,
       "Failed to read segment data: unexpected end of file", true},
      {"data claims 0xFFFFFFFF", riff({chunk("fmt ", fmt), chunk("data", pcm16(ramp(2)), kNear4GiB)}),
       0.0f, std::nullopt, "Failed to read segment data: unexpected end of file", true},
      {"data claims 256 MiB", riff({chunk("fmt ", fmt), chunk("data", pcm16(ramp(2)), k256MiB)}),
       0.0f, 1e9f, "Failed to read segment data: unexpected end of file", true},
      {"fmt claims 256 MiB", lying_fmt(k256MiB), 0.0f, std::nullopt,
       "Failed to read fmt chunk: unexpected end of file", true},
      {"fmt claims 0xFFFFFFFF", lying_fmt(kNear4GiB), 0.0f, std::nullopt,
       "Failed to read fmt chunk: unexpected end of file", true},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Old bytes left behind the new data would make the comparison of the whole file fail, so this
    // shows the destination is truncated.
    const auto destination = write(std::string(300, 'p'), "out.wav");  // longer than any cut
    const auto source = write(c.bytes);
    const auto result =
        bounded([&] { return extract_wav_segment(source, destination, c.start, c.end); });
    if (c.fails) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.expected);
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(test::read_file(destination), c.expected);
    }
  }
}

TEST_F(WavHelpers, ExtractWavSegmentOfAMissingSourceNamesTheCause) {
  const auto result = extract_wav_segment(folder_.path() / "missing.wav",
                                          folder_.path() / "out.wav", 0.0f, std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to open source WAV: No such file or directory");
  // The source is opened before the destination is created, so a failed cut leaves no empty file.
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "out.wav"));
}

// A sine with a period of about 21 samples, near 764 Hz at 16 kHz. At amplitude 3000 its RMS is
// about 2100, far from the near-silent row's 5.
std::vector<std::int16_t> tone(int count, double amplitude) {
  std::vector<std::int16_t> samples;
  for (int i = 0; i < count; ++i) {
    samples.push_back(static_cast<std::int16_t>(amplitude * std::sin(0.3 * i)));
  }
  return samples;
}

struct AudioCase {
  const char* name;
  std::string bytes;
  bool has_audio;
};

TEST_F(WavHelpers, WavHasAudioJudgesTheWholeChunk) {
  const auto wav = [](const std::vector<std::int16_t>& samples) {
    return test::wav16(samples, 1, 16000);
  };
  // The silence is 96,000 bytes, more than two blocks of 32 KiB, so the sound first appears near
  // the end of the third block.
  std::vector<std::int16_t> quiet_then_speech(48'000, 0);  // 3 s of digital silence ...
  const auto loud = tone(16'000, 3000);                    // ... then a second of sound
  quiet_then_speech.insert(quiet_then_speech.end(), loud.begin(), loud.end());
  // Sample sizes other than 16 bits count as audio without being judged: the 24-bit row is all
  // zeros and still gives true. Files that cannot be read through, or hold no whole sample, give
  // false. Steady samples of 5 have an RMS of exactly 5, so the limit for silence lies above that.
  const std::vector<AudioCase> cases = {
      {"digital silence", wav(std::vector<std::int16_t>(32'000, 0)), false},
      {"near-silence of RMS 5", wav(std::vector<std::int16_t>(32'000, 5)), false},
      {"sound", wav(tone(32'000, 3000)), true},
      // Judged from its first 32 KiB only, this chunk would be dropped as silent.
      {"speech after a quiet first second", wav(quiet_then_speech), true},
      {"8-bit",
       riff({chunk("fmt ", fmt_body(1, 16000, 8)), chunk("data", std::string(100, '\x80'))}), true},
      {"24-bit",
       riff({chunk("fmt ", fmt_body(1, 16000, 24)), chunk("data", std::string(99, '\0'))}), true},
      {"odd-sized chunk before data",
       riff({chunk("fmt ", fmt_body(1, 16000, 16)), chunk("note", "x"),
             chunk("data", pcm16(tone(800, 3000)))}),
       true},
      {"an odd last byte is no sample",
       riff({chunk("fmt ", fmt_body(1, 16000, 16)), chunk("data", "\x7f")}), false},
      {"no samples", riff({chunk("fmt ", fmt_body(1, 16000, 16)), chunk("data", "")}), false},
      {"data claims more than the file holds",
       riff({chunk("fmt ", fmt_body(1, 16000, 16)), chunk("data", pcm16(tone(100, 3000)), 4000)}),
       false},
      {"data claims 0xFFFFFFFF",
       riff({chunk("fmt ", fmt_body(1, 16000, 16)), chunk("data", pcm16(tone(100, 3000)), kNear4GiB)}),
       false},
      {"fmt claims 256 MiB", lying_fmt(k256MiB, 16000), false},
      {"fmt claims 0xFFFFFFFF", lying_fmt(kNear4GiB, 16000), false},
      {"no data chunk", riff({chunk("fmt ", fmt_body(1, 16000, 16))}), false},
      {"not a WAV at all", "hello", false},
  };
  for (const AudioCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write(c.bytes);
    EXPECT_EQ(bounded([&] { return wav_has_audio(path); }), c.has_audio);
  }
  // The helper returns a plain bool, so a file that cannot be opened looks the same as a silent
  // one.
  EXPECT_FALSE(wav_has_audio(folder_.path() / "missing.wav"));
}

}  // namespace
}  // namespace corvel::streaming
