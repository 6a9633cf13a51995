/*
 * Table-driven checks of how parse_range turns a Range header and a file size into a whole,
 * partial or unsatisfiable answer, and of the text content_range builds from an inclusive range.
 * Each row is parsed on its own with no state carried between rows. The two ends are compared only
 * for partial rows, so rows of the other kinds leave them at zero.
 */
#include "shell/byte_range.h"

#include <gtest/gtest.h>

namespace corvel::shell {
namespace {

using Kind = RangeRequest::Kind;

struct Case {
  const char* header;
  std::uint64_t size;
  Kind kind;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

TEST(ByteRange, ParsesOneBytesRangeAgainstTheFileSize) {
  // In a file of 1000 bytes the last offset is 999: a start of 1000 is unsatisfiable, while an end
  // of 5000 is only cut back to 999. A suffix counts from the end, so -100 starts at 1000 - 100 =
  // 900.
  const Case cases[] = {
      {"", 1000, Kind::Whole},
      {"bytes=0-99", 1000, Kind::Partial, 0, 99},
      {"bytes=0-", 1000, Kind::Partial, 0, 999},
      {"bytes=500-", 1000, Kind::Partial, 500, 999},
      {"bytes=999-999", 1000, Kind::Partial, 999, 999},
      {"bytes=900-5000", 1000, Kind::Partial, 900, 999},   // end clamped to the file
      {"bytes=0-18446744073709551616", 1000, Kind::Partial, 0, 999},  // end past 64 bits
      {"bytes=-100", 1000, Kind::Partial, 900, 999},       // suffix
      {"bytes=-5000", 1000, Kind::Partial, 0, 999},
      {"Bytes= 10 - 20 ", 1000, Kind::Partial, 10, 20},
      {"bytes=1000-", 1000, Kind::Unsatisfiable},
      {"bytes=5000-6000", 1000, Kind::Unsatisfiable},
      {"bytes=18446744073709551616-", 1000, Kind::Unsatisfiable},
      {"bytes=-0", 1000, Kind::Unsatisfiable},
      {"bytes=0-", 0, Kind::Unsatisfiable},
      {"bytes=-10", 0, Kind::Unsatisfiable},
      {"bytes=20-10", 1000, Kind::Whole},                  // bad syntax is ignored
      {"bytes=0-10,20-30", 1000, Kind::Whole},             // several ranges: whole file
      {"items=0-10", 1000, Kind::Whole},
      {"bytes=a-b", 1000, Kind::Whole},
      {"bytes=+1-2", 1000, Kind::Whole},
      {"bytes=-", 1000, Kind::Whole},
      {"bytes=10", 1000, Kind::Whole},
  };
  for (const Case& c : cases) {
    const RangeRequest range = parse_range(c.header, c.size);
    EXPECT_EQ(range.kind, c.kind) << c.header;
    if (c.kind == Kind::Partial) {
      EXPECT_EQ(range.range.first, c.first) << c.header;
      EXPECT_EQ(range.range.last, c.last) << c.header;
    }
  }
}

TEST(ByteRange, ContentRangeNamesInclusiveEndsAndTheSize) {
  // Both ends belong to the range: 0-99 covers 100 bytes and 999-999 covers one.
  EXPECT_EQ(content_range({0, 99}, 1000), "bytes 0-99/1000");
  EXPECT_EQ(content_range({999, 999}, 1000), "bytes 999-999/1000");
}

}  // namespace
}  // namespace corvel::shell
