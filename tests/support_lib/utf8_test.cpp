/*
 * Checks the UTF-8 helpers for counting, validating, repairing, cutting and trimming text, using
 * byte strings written as escapes. One table of ill-formed input serves sanitize, is_valid and
 * length together, so that their views of broken bytes agree. The remaining tests use well-formed
 * text or show that prefix and trim hand broken bytes on unchanged.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace corvel::utf8 {
namespace {

using namespace std::string_literals;

// U+FFFD in UTF-8. It is defined ahead of kIllFormed, whose initializers use it.
const std::string kReplacement = "\xef\xbf\xbd";

// Ill-formed input with what sanitize() makes of it.
struct IllFormed {
  const char* name;
  std::string bytes;
  std::string clean;
};
// A character cut off after a valid start gives one replacement, however many bytes it had: f0 9f
// 98 becomes one. Where the second byte cannot follow the first, as in ed a0 80, each byte gets
// its own, here three. The literals are split because a hex escape would also swallow a following
// letter such as b.
const IllFormed kIllFormed[] = {
    {"stray byte", "a\xff" "b", "a" + kReplacement + "b"},
    {"lone continuation", "\x80x", kReplacement + "x"},
    {"cut-off character", "\xe6\x97" "a", kReplacement + "a"},
    {"cut-off at the end", "ok\xf0\x9f\x98", "ok" + kReplacement},
    {"overlong slash", "\xc0\xaf", kReplacement + kReplacement},
    {"overlong three bytes", "\xe0\x80\xaf", kReplacement + kReplacement + kReplacement},
    {"surrogate", "\xed\xa0\x80", kReplacement + kReplacement + kReplacement},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80",
     kReplacement + kReplacement + kReplacement + kReplacement},
};

TEST(Utf8, LengthCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  const Case cases[] = {
      {"", 0},        {"abc", 3},          {"\xc3\xa9t\xc3\xa9", 3}, {"\xe6\x97\xa5\xe6\x9c\xac", 2},
      {"\xf0\x9f\x98\x80", 1}, {"a\0b"s, 3}, {"\xef\xbf\xbd", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(length(c.text), c.length) << c.text;
}

TEST(Utf8, IllFormedInputCountsAsItsReplacement) {
  for (const auto& c : kIllFormed) {
    EXPECT_EQ(sanitize(c.bytes), c.clean) << c.name;
    EXPECT_FALSE(is_valid(c.bytes)) << c.name;
    EXPECT_EQ(length(c.bytes), length(c.clean)) << c.name;
  }
}

TEST(Utf8, SanitizeKeepsWellFormedTextAsItIs) {
  // The last text holds U+FFFE, a noncharacter, and U+10FFFF, the highest code point; both are
  // well-formed.
  const std::string texts[] = {"", "plain", "\xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x8e\x99", "nul\0inside"s,
                               "\xef\xbf\xbe\xf4\x8f\xbf\xbf"};
  for (const auto& text : texts) {
    EXPECT_TRUE(is_valid(text)) << text;
    EXPECT_EQ(sanitize(text), text);
  }
}

TEST(Utf8, PrefixTakesWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string expected;
  };
  // A broken sequence counts as one character but is returned in its original bytes: two
  // characters of a, e6 97, b are a and e6 97, with no replacement put in.
  const Case cases[] = {
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 2, "\xe6\x97\xa5\xe6\x9c\xac"},
      {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},
      {"abc", 0, ""},
      {"abc", 3, "abc"},
      {"abc", 100, "abc"},
      {"", 5, ""},
      {"\xff" "abc", 2, "\xff" "a"},
      {"a\xe6\x97" "b", 2, "a\xe6\x97"},
  };
  for (const auto& c : cases) EXPECT_EQ(prefix(c.text, c.count), c.expected) << c.text;
}

TEST(Utf8, NoPrefixEndsInsideACharacter) {
  // Five characters of one, two, three, four and one bytes; the loop runs to a count of six to go
  // past the end.
  const std::string text = "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80z";
  for (std::size_t count = 0; count <= length(text) + 1; ++count) {
    EXPECT_TRUE(is_valid(prefix(text, count))) << count;
    EXPECT_EQ(length(prefix(text, count)), std::min(count, length(text)));
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Zero-width space and byte-order mark lack the Unicode White_Space property, so they stop the
  // trimming, as ill-formed bytes do.
  const Case cases[] = {
      {"ascii blanks", "  a b \t", "a b"},
      {"control white space", "\t\n\v\f\r x \r\n", "x"},
      {"no-break and ideographic space", "\xc2\xa0\xe3\x80\x80\xe6\xbc\xa2\xe3\x80\x80", "\xe6\xbc\xa2"},
      {"next line and line separator", "\xc2\x85y\xe2\x80\xa8", "y"},
      {"zero-width space is no white space", "\xe2\x80\x8bz\xe2\x80\x8b", "\xe2\x80\x8bz\xe2\x80\x8b"},
      {"byte-order mark is no white space", "\xef\xbb\xbfw", "\xef\xbb\xbfw"},
      {"only white space", " \xe3\x80\x80\n", ""},
      {"empty", "", ""},
      {"ill-formed bytes stay", " \xff" "a\xe6\x97 ", "\xff" "a\xe6\x97"},
      {"inside untouched", "  a  \xc2\xa0 b ", "a  \xc2\xa0 b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace corvel::utf8
