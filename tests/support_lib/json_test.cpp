/*
 * Checks the JSON helpers against the JSON library they stand on: the strict parser must accept
 * and build what Json::parse does but refuse repeated keys, and the writers must give fixed texts
 * or the same bytes as dump_json. The cases sit in tables, and the failing input is printed with
 * most checks. No state is shared between tests.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace corvel {
namespace {

TEST(ParseJsonStrict, RejectsAKeyGivenTwiceAtAnyDepth) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The message names the repeated key but not its place. The values may differ in type, as in the
  // last case, and still count as a repeat.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":1,"b":{"c":true,"c":false}})", "duplicate field `c`"},
      {R"([{"x":1},{"y":[{"z":null,"w":0,"z":null}]}])", "duplicate field `z`"},
      {R"({"k":{},"k":[]})", "duplicate field `k`"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json_strict(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(ParseJsonStrict, KeepsEqualKeysOfDifferentObjects) {
  const auto parsed = parse_json_strict(R"([{"a":1},{"a":2},{"a":{"a":{"a":3}}}])");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // The same key may recur down a chain of nested objects, because each level is an object of its
  // own.
  EXPECT_EQ((*parsed)[2]["a"]["a"]["a"], 3);
}

TEST(ParseJsonStrict, BuildsTheWholeDocumentInKeyOrder) {
  const std::string text =
      R"({"zeta":[1,-2,18446744073709551615,2.5,"s\"q\\u00e9",true,null,[],{}],)"
      R"("alpha":{"nested":{"deep":[{"x":"\u65e5"}]},"empty":""},"mid":false})";
  const auto parsed = parse_json_strict(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(dump_json(*parsed), dump_json(Json::parse(text)));
  // Sorted keys would put "alpha" first, so this shows that the order of the text is kept.
  EXPECT_EQ(parsed->begin().key(), "zeta");
  EXPECT_EQ((*parsed)["zeta"][2].get<std::uint64_t>(), 18446744073709551615u);
}

TEST(ParseJsonStrict, RejectsWhatIsNotOneDocumentWithTheReadersMessage) {
  // Covers missing, trailing and unfinished input, bytes that are not UTF-8, half a surrogate pair
  // both as raw bytes and as an escape, comments, a trailing comma, and a number too large for a
  // double.
  const std::string cases[] = {
      "",
      "   ",
      R"({"a":1} x)",
      R"({"a":1}{"b":2})",
      R"([1,2)",
      R"({"a":})",
      "\"\xff\"",
      "\"caf\xc3\"",
      "\"\xed\xa0\x80\"",
      R"("\ud800")",
      "// comment\n1",
      "[1,]",
      "1e999",
  };
  for (const auto& text : cases) {
    const auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().rfind("[json.exception.", 0), 0u) << parsed.error();
  }
}

TEST(JsonF32, DumpsTheShortestTextThatReadsBackAsTheFloat) {
  struct Case {
    float value;
    std::string text;
  };
  // Widening 0.1f to double and printing that would give 0.10000000149011612; the shortest text
  // for the float itself is 0.1.
  const Case cases[] = {
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1.0f / 3.0f, "0.33333334"},
      {1e-7f, "1e-07"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {2.0f, "2.0"},
      {16777216.0f, "16777216.0"},
      {-1.5f, "-1.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
  };
  for (const auto& c : cases) {
    const std::string text = dump_json(json_f32(c.value));
    EXPECT_EQ(text, c.text);
    // Zero and negative zero compare equal here, so the sign is checked by the text comparison
    // above.
    EXPECT_EQ(Json::parse(text).get<float>(), c.value) << text;
  }
}

TEST(JsonF32, WritesNullForValuesJsonCannotHold) {
  for (float value : {std::nanf(""), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(dump_json(json_f32(value)), "null");
  }
}

TEST(DumpJson, IsCompactAndReplacesInvalidUtf8) {
  // The literal is split after \xff because a hex escape would otherwise take in the following b.
  // The inner list starts with a number, so it becomes an array and not a key with its value.
  Json value = {{"text", "a\xff" "b"}, {"list", {1, "\xc3\xa9"}}};
  EXPECT_EQ(dump_json(value), "{\"text\":\"a\xef\xbf\xbd" "b\",\"list\":[1,\"\xc3\xa9\"]}");
}

// Text written piece by piece for a long answer must be, byte for byte, what dump_json writes.
TEST(AppendJson, WritesStringsAndNumbersAsDumpJsonDoes) {
  // The string with a zero byte states its length of 8; built from the bare literal it would end
  // after "nul".
  const std::string strings[] = {
      "",
      "plain words",
      "say \"hi\" \\ back/slash",
      "line\nbreak\ttab\rreturn\bback\fform",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80",
      "\xef\xbf\xbd already a replacement",
      "cut off \xe4\xb8",
      "lone \x80 continuation",
      "overlong \xc0\xaf slash",
      "surrogate \xed\xa0\x80 half",
      "beyond \xf4\x90\x80\x80 the last",
      "\xff",
  };
  for (const std::string& text : strings) {
    // Starting with a bracket shows that the text is appended and what was there stays.
    std::string written = "[";
    append_json_string(written, text);
    EXPECT_EQ(written, "[" + dump_json(Json(text))) << testing::PrintToString(text);
  }
  const double doubles[] = {0.0, -0.0, 5.0, 5.4, 0.1 + 0.2, -1.5, 1e21, 1e-7, 123456789.125,
                            1e15, 1e16, 1e300, std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
  for (double value : doubles) {
    std::string written;
    append_json_double(written, value);
    EXPECT_EQ(written, dump_json(Json(value))) << value;
  }
  const std::int64_t integers[] = {0, 7, -42, std::numeric_limits<std::int64_t>::max(),
                                   std::numeric_limits<std::int64_t>::min()};
  for (std::int64_t value : integers) {
    std::string written;
    append_json_integer(written, value);
    EXPECT_EQ(written, dump_json(Json(value))) << value;
  }
}

}  // namespace
}  // namespace corvel
