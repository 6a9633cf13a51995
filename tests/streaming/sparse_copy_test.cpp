// The sparse work copy of a growing recording: the helpers must read it exactly as they read a
// full copy, while the bytes nobody reads are never copied.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "streaming/allocation_ceiling.h"
#include "support/temp_folder.h"
#include "history/wav_builder.h"
#include "streaming/wav_helpers.h"

namespace corvel::streaming {
namespace {

// One channel of 16-bit samples at this rate makes 32000 bytes per second, the figure behind the
// offsets below.
constexpr int kRate = 16000;

// A recording of `seconds` as the recorder leaves it while it runs (both sizes 0), every
// sample non-zero so a byte left out shows.
std::string growing_recording(int seconds) {
  std::vector<std::int16_t> samples;
  // Values run from 1 to 30000, which fits 16 bits, and repeat every 1.875 s, so audio copied from
  // a place a whole second off would differ too.
  for (int i = 0; i < seconds * kRate; ++i)
    samples.push_back(static_cast<std::int16_t>(1 + i % 30000));
  // The header comes to 44 bytes: 12 for RIFF and WAVE, 24 for the format chunk, 8 for the start
  // of the data chunk.
  std::string out = "RIFF";
  test::put_le(out, 0, 4);
  out += "WAVE" + test::chunk("fmt ", test::fmt_body(1, kRate, 16)) + "data";
  test::put_le(out, 0, 4);
  return out + test::pcm16(samples);
}

// Every test gets a folder and a 60 s source of its own, so some may overwrite the source.
class SparseCopy : public ::testing::Test {
 protected:
  SparseCopy() : source_(folder_.path() / "recording_1.wav") {
    test::write_file(source_, growing_recording(60));
  }

  std::filesystem::path path(const char* name) const { return folder_.path() / name; }

  // Must stay declared before source_, whose initialiser uses the folder's path.
  test::TempFolder folder_;
  std::filesystem::path source_;
};

struct Range {
  float start;
  // Unset means up to the end of the recording.
  std::optional<float> end;
};

// The ranges include an open end, one past the end of the audio, one wholly beyond it, a negative
// start, and 12.34567 s, which falls between two samples (197530.72).
TEST_F(SparseCopy, HelpersReadTheSameFromItAsFromAFullCopy) {
  const std::vector<Range> ranges = {
      {0.0f, 3.0f},   {57.2f, 60.0f}, {30.5f, std::nullopt}, {59.0f, 65.0f},
      {70.0f, 75.0f}, {-1.0f, 0.5f},  {12.34567f, 12.9f},
  };
  for (const Range& range : ranges) {
    SCOPED_TRACE(testing::Message() << range.start << " - " << range.end.value_or(-1));
    const auto sparse = path("recording_1.full.wav");
    const auto full = path("full_copy.wav");
    ASSERT_TRUE(copy_wav_for_range(source_, sparse, range.start, range.end).ok());
    // Both copies keep their names from range to range; without overwriting, the second round
    // would throw.
    std::filesystem::copy_file(source_, full, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(std::filesystem::file_size(sparse), std::filesystem::file_size(full));
    // The headers are mended in the copies, so the source keeps its zero sizes for the next range.
    ASSERT_TRUE(fix_wav_header(sparse).ok());
    ASSERT_TRUE(fix_wav_header(full).ok());

    // A million seconds stands in for an open end, since this reader is given a plain number.
    const float end = range.end.value_or(1e6f);
    const auto from_sparse = read_wav_samples_range(sparse, range.start, end);
    const auto from_full = read_wav_samples_range(full, range.start, end);
    ASSERT_TRUE(from_sparse.ok() && from_full.ok());
    EXPECT_EQ(*from_sparse, *from_full);

    const auto cut_sparse = extract_wav_segment(sparse, path("a.wav"), range.start, range.end);
    const auto cut_full = extract_wav_segment(full, path("b.wav"), range.start, range.end);
    // A range may be impossible to cut; then both copies have to fail with the same words. The
    // output files are read after a success only, so one left by an earlier range is not compared.
    ASSERT_EQ(cut_sparse.ok(), cut_full.ok());
    if (cut_full.ok()) {
      EXPECT_EQ(test::read_file(path("a.wav")), test::read_file(path("b.wav")));
    } else {
      EXPECT_EQ(cut_sparse.error(), cut_full.error());
    }
  }
}

TEST_F(SparseCopy, LeavesWhatThePassDoesNotReadAHole) {
  const auto copy = path("recording_1.extract.wav");
  ASSERT_TRUE(copy_wav_for_range(source_, copy, 40.0f, 43.0f).ok());
  const std::string bytes = test::read_file(copy);
  const std::string original = test::read_file(source_);
  // The range lies at bytes 1280044 to 1376044 of a file of 1920044.
  const std::size_t range_begin = 44 + 40 * 2 * kRate;
  const std::size_t range_end = 44 + 43 * 2 * kRate;
  EXPECT_EQ(bytes.substr(0, 44), original.substr(0, 44));
  EXPECT_EQ(bytes.substr(range_begin, range_end - range_begin),
            original.substr(range_begin, range_end - range_begin));
  EXPECT_EQ(bytes.substr(44, range_begin - 44), std::string(range_begin - 44, '\0'));
  EXPECT_EQ(bytes.substr(range_end), std::string(bytes.size() - range_end, '\0'));

  struct stat status {};
  ASSERT_EQ(::stat(copy.c_str(), &status), 0);
  // Written zeros would read just like a hole, so the room on disk decides. st_blocks counts units
  // of 512 bytes; the range needs about 96000 bytes and the limit is 480011, which leaves space
  // for rounding to whole blocks.
  EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, bytes.size() / 4)
      << "the unread audio must take no room";
}

TEST_F(SparseCopy, ASourceWithoutAudioYetIsCopiedWhole) {
  // Thirty bytes end inside the format chunk, before any data chunk, so there is no audio to place
  // a range in.
  const std::string header_only = growing_recording(0).substr(0, 30);
  test::write_file(source_, header_only);
  const auto copy = path("recording_1.full.wav");
  ASSERT_TRUE(copy_wav_for_range(source_, copy, 0.0f, 3.0f).ok());
  EXPECT_EQ(test::read_file(copy), header_only);
}

TEST_F(SparseCopy, AHeaderClaimingMoreThanTheFileHoldsIsCopiedWholeWithinBoundedMemory) {
  // The format chunk claims 256 MiB, then the largest 32-bit size, although 16 bytes follow. A
  // buffer sized by the claim would be huge.
  for (const std::uint32_t claimed : {256u << 20, 0xFFFFFFFFu}) {
    std::string lying = "RIFF";
    test::put_le(lying, 28, 4);
    lying += "WAVEfmt ";
    test::put_le(lying, claimed, 4);
    lying += test::fmt_body(1, kRate, 16);
    test::write_file(source_, lying);
    const auto copy = path("recording_1.full.wav");
    constexpr std::size_t kBound = 1 << 20;
    // Set up after the source is written, so that the copy is what gets measured.
    test::AllocationCeiling ceiling(kBound);
    ASSERT_TRUE(copy_wav_for_range(source_, copy, 0.0f, 3.0f).ok());
    EXPECT_LE(ceiling.largest_request(), kBound);
    EXPECT_EQ(test::read_file(copy), lying);
  }
}

// The error is the system's own text for the cause, and a failed copy must not leave an empty file
// that could pass for a recording.
TEST_F(SparseCopy, AMissingSourceNamesTheCauseAndMakesNoCopy) {
  const auto copy = path("copy.wav");
  const auto copied = copy_wav_for_range(path("missing.wav"), copy, 0.0f, 3.0f);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error(), "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(copy));
}

}  // namespace
}  // namespace corvel::streaming
