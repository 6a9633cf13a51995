// What get_file_info tells of a picked file.
#include "file_transcription/file_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace corvel::file_transcription {
namespace {

// Checks the facts shown for a picked file on two levels. A table of paths and sizes goes through
// describe_file, which touches no disk, so sizes up to UINT64_MAX can be tried, and its JSON is
// compared whole. The tests below it write real files into a temporary folder and ask
// get_file_info, which has to follow links, read WAV headers and report a missing file. wav_of
// builds the WAV bytes for them, with a stated data size that may differ from the data that
// follows.
struct InfoCase {
  const char* name;
  std::string path;
  std::uint64_t size;
  Json expected;  // without path
};

// GoogleTest finds this by argument-dependent lookup, so a failed case prints its name instead of
// the raw bytes of the struct.
void PrintTo(const InfoCase& c, std::ostream* out) { *out << c.name; }

class Describe : public ::testing::TestWithParam<InfoCase> {};

TEST_P(Describe, NameSizeExtensionAndDuration) {
  const auto& c = GetParam();
  Json expected = c.expected;
  Json got = to_json(describe_file(c.path, c.size));
  // The path is checked by itself and then taken out, because the expected facts carry none; what
  // is left is compared as a whole, so an extra or missing key fails too.
  EXPECT_EQ(got["path"], c.path);
  got.erase("path");
  EXPECT_EQ(got, expected);
}

// The expected JSON of one case. Pass nullptr for both duration values when the format has no
// known bit rate.
Json facts(const char* name, std::uint64_t size, const char* display, const char* extension,
          const Json& seconds, const Json& duration) {
  // durationEstimated follows from the seconds: with a path and a size alone, a length in this
  // table can be nothing but an estimate.
  return Json{{"name", name},           {"sizeBytes", size},      {"sizeDisplay", display},
              {"extension", extension}, {"durationSecs", seconds}, {"durationDisplay", duration},
              {"durationEstimated", !seconds.is_null()}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Describe,
    ::testing::Values(
        InfoCase{"Wav", "/a/talk.wav", 1'536'000, facts("talk.wav", 1'536'000, "1.5 MB", "WAV", 8.0, "0:08")},
        InfoCase{"Mp3", "/a/talk.MP3", 5'242'880,
                 facts("talk.MP3", 5'242'880, "5.0 MB", "MP3", 5'242'880 * 8.0 / 192'000, "3:38")},
        InfoCase{"Flac", "/a/talk.flac", 800'000, facts("talk.flac", 800'000, "781.2 KB", "FLAC", 8.0, "0:08")},
        InfoCase{"Ogg", "/a/x.ogg", 160'000, facts("x.ogg", 160'000, "156.2 KB", "OGG", 8.0, "0:08")},
        InfoCase{"M4a", "/a/x.m4a", 128'000, facts("x.m4a", 128'000, "125.0 KB", "M4A", 8.0, "0:08")},
        InfoCase{"Aac", "/a/x.aac", 16'000, facts("x.aac", 16'000, "15.6 KB", "AAC", 1.0, "0:01")},
        InfoCase{"AiffHasNoDuration", "/a/x.aiff", 512, facts("x.aiff", 512, "512 B", "AIFF", nullptr, nullptr)},
        InfoCase{"NoExtension", "/a/README", 0, facts("README", 0, "0 B", "", nullptr, nullptr)},
        InfoCase{"HiddenFileHasNoExtension", "/a/.wav", 1023, facts(".wav", 1023, "1023 B", "", nullptr, nullptr)},
        InfoCase{"JustUnderAMegabyte", "/a/x.bin", 1'048'575, facts("x.bin", 1'048'575, "1024.0 KB", "BIN", nullptr, nullptr)},
        InfoCase{"OneMegabyte", "/a/x.bin", 1'048'576, facts("x.bin", 1'048'576, "1.0 MB", "BIN", nullptr, nullptr)},
        InfoCase{"OneGigabyte", "/a/x.wav", 1'073'741'824,
                 facts("x.wav", 1'073'741'824, "1.00 GB", "WAV", 1'073'741'824 * 8.0 / 1'536'000, "93:12")},
        // Minutes beyond the 32-bit range stop at its largest value.
        InfoCase{"Huge", "/a/x.wav", UINT64_MAX,
                 facts("x.wav", UINT64_MAX, "17179869184.00 GB", "WAV", UINT64_MAX * 8.0 / 1'536'000,
                      "2147483647:30")},
        InfoCase{"RootHasNoName", "/", 4096, facts("Unknown", 4096, "4.0 KB", "", nullptr, nullptr)},
        InfoCase{"TrailingSlashHasNoName", "/music/", 4096, facts("Unknown", 4096, "4.0 KB", "", nullptr, nullptr)},
        InfoCase{"DotDotHasNoName", "/music/..", 4096, facts("Unknown", 4096, "4.0 KB", "", nullptr, nullptr)},
        InfoCase{"NonUtf8Name", "/a/\xff\xfe.wav", 1'536'000,
                 facts("Unknown", 1'536'000, "1.5 MB", "WAV", 8.0, "0:08")},
        InfoCase{"NonUtf8Extension", "/a/talk.\xff", 10, facts("Unknown", 10, "10 B", "", nullptr, nullptr)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GetFileInfo, ReadsTheSizeThroughLinks) {
  test::TempFolder root;
  // Three seconds at 192 kbit/s: 192,000 / 8 * 3 = 72,000 bytes.
  const auto file = root.write("talk.mp3", std::string(192'000 / 8 * 3, 'x'));
  // The link's own size would be the length of its target path, so 72,000 below proves that the
  // size is the target's while the name stays the link's.
  std::filesystem::create_symlink(file, root.path() / "link.mp3");
  auto got = get_file_info((root.path() / "link.mp3").string());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->name, "link.mp3");
  EXPECT_EQ(got->size_bytes, 72'000u);
  EXPECT_EQ(got->duration_display, "0:03");
}

// A PCM WAV of `seconds` at 16 kHz mono 16-bit, with a chunk before "fmt " as editors write.
std::string wav_of(double seconds, std::uint32_t stated_data_size) {
  // Four bytes, lowest first, as RIFF stores its numbers. The braces build the string from single
  // characters, so zero bytes are kept.
  const auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // 16,000 samples a second of two bytes each make 32,000 bytes a second; 12.3 s become 393,600
  // bytes.
  const auto data = static_cast<std::uint32_t>(seconds * 32'000);
  // The literals need their explicit length of 4, or the string would end at the first zero byte.
  // The parts add up to the 16 bytes stated for this chunk.
  std::string fmt_body = std::string("\x01\x00\x01\x00", 4) + u32(16'000) + u32(32'000) + std::string("\x02\x00\x10\x00", 4);
  // The outer size counts "WAVE" (4), the LIST chunk (8 + 6), the fmt chunk (8 + 16), the data
  // header (8) and the real data. It stays right even when the data chunk states another size.
  return "RIFF" + u32(4 + 14 + 24 + 8 + data) + "WAVE" + "LIST" + u32(6) + "abcdef" + "fmt " + u32(16) + fmt_body +
         "data" + u32(stated_data_size) + std::string(data, '\0');
}

// Its header gives a WAV its exact length, whatever its rate: the estimate assumes CD audio and
// gives 12.3 s of 16 kHz mono 0:02. Other formats and WAVs whose header states none keep the
// estimate.
TEST(GetFileInfo, AWavTakesTheLengthItsHeaderStates) {
  test::TempFolder root;
  struct Case {
    const char* name;
    std::string content;
    Json seconds;
    const char* display;
    bool estimated;
  };
  const std::uint32_t data = 12.3 * 32'000;
  // The displayed time is cut, not rounded: 21.7 s reads 0:21. The noise file has no RIFF header
  // and falls back to the estimate, 160,000 * 8 / 1,536,000 = 0.83 s, which reads 0:00.
  const std::vector<Case> cases = {
      {"talk.wav", wav_of(12.3, data), data / 32'000.0, "0:12", false},
      {"LOUD.WAV", wav_of(21.7, static_cast<std::uint32_t>(21.7 * 32'000)), static_cast<std::uint32_t>(21.7 * 32'000) / 32'000.0, "0:21", false},
      // A recording that was never closed states no size: its data runs to the file's end.
      {"open.wav", wav_of(12.3, 0), data / 32'000.0, "0:12", false},
      // A size past the end counts what the file holds.
      {"cut.wav", wav_of(12.3, 0xFFFFFFFF), data / 32'000.0, "0:12", false},
      {"noise.wav", std::string(160'000, 'x'), 160'000 * 8 / 1'536'000.0, "0:00", true},
      {"talk.mp3", std::string(24'000, 'x'), 1.0, "0:01", true},
  };
  for (const Case& c : cases) {
    const auto got = get_file_info(root.write(c.name, c.content).string());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(json_or_null(got->duration_secs), c.seconds) << c.name;
    EXPECT_EQ(got->duration_display, c.display) << c.name;
    EXPECT_EQ(got->duration_estimated, c.estimated) << c.name;
  }
}

TEST(GetFileInfo, AMissingFileFailsWithTheSystemsMessage) {
  auto got = get_file_info("/nonexistent/talk.wav");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Failed to read file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvel::file_transcription
