/*
 * Checks the WAV writer through the bytes it leaves on disk, with no audio server involved. A file
 * is created, samples are appended, and it is read back while still open and again after finish or
 * destruction. The tests fix when the header's sizes are brought up to date, who may read the
 * file, which paths are refused and how sizes beyond 32 bits are stored.
 */
#include "recorder/wav_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "recorder/wav_file.h"
#include "support/temp_folder.h"

namespace corvel::recorder {
namespace {

using test::TempFolder;
using testing::read_wav;

TEST(WavWriter, GrowingFileHasZeroSizesAndEverySampleDuringItsFirstSecond) {
  TempFolder folder;
  const auto path = folder.path() / "growing.wav";
  auto writer = WavWriter::create(path, 16000);
  ASSERT_TRUE(writer.ok()) << writer.error();
  // Includes both ends of the 16-bit range, so clipping or a lost sign would show up in the
  // comparison below.
  ASSERT_TRUE(writer->append(std::vector<std::int16_t>{1, -2, 32767}).ok());
  ASSERT_TRUE(writer->append(std::vector<std::int16_t>{-32768}).ok());

  const auto growing = read_wav(path);
  EXPECT_EQ(growing.riff, "RIFF");
  // Four samples are far less than a second, so the sizes still have their initial zeros although
  // the audio is already on disk.
  EXPECT_EQ(growing.riff_size, 0u);
  EXPECT_EQ(growing.wave, "WAVE");
  EXPECT_EQ(growing.fmt, "fmt ");
  EXPECT_EQ(growing.fmt_size, 16u);
  EXPECT_EQ(growing.format, 1);
  EXPECT_EQ(growing.channels, 1);
  EXPECT_EQ(growing.sample_rate, 16000u);
  EXPECT_EQ(growing.byte_rate, 32000u);
  EXPECT_EQ(growing.block_align, 2);
  EXPECT_EQ(growing.bits, 16);
  EXPECT_EQ(growing.data, "data");
  EXPECT_EQ(growing.data_size, 0u);
  EXPECT_EQ(growing.samples, (std::vector<std::int16_t>{1, -2, 32767, -32768}));

  ASSERT_TRUE(writer->finish().ok());
  const auto finished = read_wav(path);
  // Four samples are 8 bytes of data: riff_size is 8 + 36 = 44 and the whole file is 44 + 8 = 52.
  EXPECT_EQ(finished.riff_size, 8u + 36u);
  EXPECT_EQ(finished.data_size, 8u);
  EXPECT_EQ(finished.file_size, 52u);
  EXPECT_EQ(finished.samples, growing.samples);
}

// Read while the writer still holds the file, as after a crash: the header already says what
// the file holds, all but the audio of the last second.
TEST(WavWriter, ARecordingCutOffIsAValidWavMissingAtMostItsLastSecond) {
  TempFolder folder;
  const auto path = folder.path() / "cut-off.wav";
  auto writer = WavWriter::create(path, 8000);
  ASSERT_TRUE(writer.ok()) << writer.error();
  constexpr std::uint32_t kSecond = 8000 * 2;  // bytes
  std::uint32_t appended = 0;
  for (int block = 0; block < 25; ++block) {  // 0.1 s each
    ASSERT_TRUE(writer->append(std::vector<std::int16_t>(800, static_cast<std::int16_t>(block))).ok());
    appended += 1600;
    const auto wav = read_wav(path);
    // Each append must reach the disk before it returns; samples held back in a buffer would fail
    // here.
    ASSERT_EQ(wav.samples.size() * 2, appended);
    EXPECT_LE(wav.data_size, appended) << "the header never claims more than is on disk";
    // Strictly less: the tenth block brings the total to 16,000 bytes, a full second, so that same
    // append has to update the header.
    EXPECT_LT(appended - wav.data_size, kSecond) << "after " << appended << " bytes";
    EXPECT_EQ(wav.riff_size, wav.data_size == 0 ? 0u : wav.data_size + 36u);
  }
  // 25 blocks make 40,000 bytes. The last update came at 32,000, which leaves 8,000 bytes, half a
  // second, that the header does not mention yet.
  EXPECT_EQ(read_wav(path).data_size, 2 * kSecond);
}

TEST(WavWriter, WriterDroppedUnfinishedIsFinished) {
  TempFolder folder;
  const auto path = folder.path() / "dropped.wav";
  {
    auto writer = WavWriter::create(path, 8000);
    ASSERT_TRUE(writer.ok()) << writer.error();
    ASSERT_TRUE(writer->append(std::vector<std::int16_t>(10, 7)).ok());
  }
  // The destructor alone has written the sizes: 10 samples give 20 bytes of data and 20 + 36 = 56.
  const auto wav = read_wav(path);
  EXPECT_EQ(wav.sample_rate, 8000u);
  EXPECT_EQ(wav.byte_rate, 16000u);
  EXPECT_EQ(wav.data_size, 20u);
  EXPECT_EQ(wav.riff_size, 56u);
}

TEST(WavWriter, CreateTruncatesToAFileOnlyTheUserCanReadAndFailsWithTheSystemText) {
  TempFolder folder;
  const auto path = folder.write("old.wav", std::string(1000, 'x'));
  // Under this mask a file created with mode 0666 would be readable by all (0644), so the
  // owner-only mode has to come from the writer. The mask belongs to the whole process and is put
  // back straight after the call.
  const mode_t saved = ::umask(022);
  auto writer = WavWriter::create(path, 16000);
  ::umask(saved);
  ASSERT_TRUE(writer.ok()) << writer.error();
  // The 1,000 old bytes are gone and a bare header remains, before any sample is appended.
  EXPECT_EQ(std::filesystem::file_size(path), 44u);
  // The file existed already, so a mode given at creation would have no effect on it; the writer
  // must set the permissions explicitly.
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto fresh = folder.path() / "fresh.wav";
  ASSERT_TRUE(WavWriter::create(fresh, 16000).ok());
  EXPECT_EQ(std::filesystem::status(fresh).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const auto victim = folder.write("victim.txt", "keep");
  // A symbolic link in place of the file makes create fail, and the file it points to keeps its 4
  // bytes.
  std::filesystem::create_symlink(victim, folder.path() / "planted.wav");
  EXPECT_FALSE(WavWriter::create(folder.path() / "planted.wav", 16000).ok());
  EXPECT_EQ(std::filesystem::file_size(victim), 4u);

  auto missing = WavWriter::create(folder.path() / "no such folder" / "a.wav", 16000);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(WavWriter, SizesPastFourGibibytesAreWrittenAsTheLargestField) {
  const struct {
    std::uint64_t bytes;
    std::uint32_t field;
  } cases[] = {
      {0, 0},
      {36, 36},
      {0xFFFF'FFFFull, 0xFFFF'FFFFu},
      {0x1'0000'0000ull, 0xFFFF'FFFFu},           // would wrap to 0
      {0x1'0000'0024ull, 0xFFFF'FFFFu},           // data + 36 of a recording just past 4 GiB
      {std::numeric_limits<std::uint64_t>::max(), 0xFFFF'FFFFu},
  };
  // Cut to 32 bits, 0x1'0000'0024 would become 36, the riff_size of an empty recording; the
  // largest value is stored instead.
  for (const auto& c : cases) EXPECT_EQ(wav_size_field(c.bytes), c.field) << c.bytes;
}

}  // namespace
}  // namespace corvel::recorder
