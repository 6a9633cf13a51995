/*
 * Checks the conversion between SystemTime and RFC 3339 text in both directions, and the two
 * functions that read the current Unix time. Writing and parsing are first tested separately
 * against tables of fixed moments built with at(), then joined in a round trip. The last test
 * compares the clock readings with each other and ties the parser to the 1970 epoch.
 */
#include "support/time.h"

#include <gtest/gtest.h>

#include <string>

namespace corvel::support {
namespace {

using namespace std::chrono;

SystemTime at(sys_days day, nanoseconds time_of_day = {}) {
  return SystemTime{duration_cast<SystemTime::duration>(day.time_since_epoch() + time_of_day)};
}

TEST(ToRfc3339, WritesUtcWithNanosecondsAndAnOffset) {
  struct Case {
    SystemTime moment;
    std::string text;
  };
  const sys_days dec16 = 2026y / December / 16;
  // The fraction is either absent or nine digits long, so 500ms is written as .500000000. One
  // nanosecond before the epoch has to round down to the earlier second: 23:59:59 plus 999999999
  // ns, not second zero with a negative rest.
  const Case cases[] = {
      {SystemTime{}, "1970-01-01T00:00:00+00:00"},
      {at(dec16, 8h + 37min + 20s + 123456789ns), "2026-12-16T08:37:20.123456789+00:00"},
      {at(dec16, 8h + 37min + 20s), "2026-12-16T08:37:20+00:00"},
      {at(dec16, 500ms), "2026-12-16T00:00:00.500000000+00:00"},
      {at(dec16, 1ns), "2026-12-16T00:00:00.000000001+00:00"},
      {at(2024y / February / 29, 23h + 59min + 59s), "2024-02-29T23:59:59+00:00"},
      {SystemTime{} - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_rfc3339(c.moment), c.text);
}

TEST(ParseRfc3339, ReadsAnyOffsetAndFraction) {
  struct Case {
    const char* text;
    SystemTime moment;
  };
  const sys_days dec16 = 2026y / December / 16;
  const SystemTime base = at(dec16, 8h + 37min + 20s);
  // The offset is subtracted to reach UTC: 14:07:20+05:30 is 08:37:20, and 23:37:20-09:00 falls on
  // the next day. Digits after the ninth are cut off, not rounded, and second 60 becomes the first
  // second of the next minute.
  const Case cases[] = {
      {"2026-12-16T08:37:20Z", base},
      {"2026-12-16t08:37:20z", base},
      {"2026-12-16T08:37:20+00:00", base},
      {"2026-12-16T08:37:20-00:00", base},
      {"2026-12-16T14:07:20+05:30", base},
      {"2026-12-15T23:37:20-09:00", base},
      {"2026-12-16T08:37:20.5Z", base + 500ms},
      {"2026-12-16T08:37:20.000Z", base},
      {"2026-12-16T08:37:20.123456789+00:00", base + 123456789ns},
      {"2026-12-16T08:37:20.123456789999Z", base + 123456789ns},
      {"2026-12-31T23:59:60Z", at(2027y / January / 1)},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.moment) << c.text;
  }
}

TEST(ParseRfc3339, RefusesTextThatIsNoMoment) {
  // 2026 is no leap year, so February 29 is refused. The last row is a well-formed date, but a
  // signed 64-bit count of nanoseconds from 1970 ends in the year 2262.
  const char* cases[] = {
      "",
      "2026-12-16",
      "2026-12-16T08:37:20",
      "2026-12-16 08:37:20Z",
      " 2026-12-16T08:37:20Z",
      "2026-12-16T08:37:20Z ",
      "2026-12-16T08:37:20Zjunk",
      "2026-12-16T08:37:20.Z",
      "2026-12-16T08:37Z",
      "2026-1-16T08:37:20Z",
      "2026-13-01T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-16T24:00:00Z",
      "2026-12-16T08:60:00Z",
      "2026-12-16T08:37:61Z",
      "2026-12-16T08:37:20+24:00",
      "2026-12-16T08:37:20+0530",
      "2026-12-16T08:37:20+05",
      "9999-12-31T23:59:59Z",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

TEST(ParseRfc3339, ReadsBackWhatIsWritten) {
  const SystemTime moments[] = {SystemTime{}, at(2026y / December / 16, 8h + 37min + 20s + 1ns),
                                system_clock::now(), SystemTime{} - 86'401'000'000'001ns};
  for (const auto moment : moments) {
    const auto text = to_rfc3339(moment);
    // An empty result compares unequal to the moment, so a failed parse shows up as a failed
    // expectation.
    EXPECT_EQ(parse_rfc3339(text), moment) << text;
  }
}

TEST(UnixTime, SecondsAndMillisecondsCountFromTheSameEpoch) {
  const auto before = unix_seconds_now();
  const auto millis = unix_millis_now();
  const auto after = unix_seconds_now();
  // The milliseconds are read between the two readings in seconds, so cut down to seconds they
  // must lie between them, even if a second ends meanwhile.
  EXPECT_LE(before, millis / 1000);
  EXPECT_LE(millis / 1000, after);
  EXPECT_EQ(parse_rfc3339("1970-01-02T00:00:00Z")->time_since_epoch(), 86400s);
}

}  // namespace
}  // namespace corvel::support
