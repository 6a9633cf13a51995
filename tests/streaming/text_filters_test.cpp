// The repetition filters and the redistribution of a text over aligned segments.
#include "streaming/text_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel::streaming {
namespace {

std::string times(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

struct TextRepetitionCase {
  std::string text;
  bool repetitive;
};

TEST(TextFilters, DetectTextRepetitionFindsShortPatternsRepeatedEightTimes) {
  const std::vector<TextRepetitionCase> cases = {
      {times("a", 15), false},  // fewer than 16 characters
      {times("a", 16), true},
      {times("ab", 8), true},
      {times("ab", 7) + "xy", false},
      {times("abcd", 8), true},
      {times("abcde", 10), false},  // patterns are at most 4 characters long
      {"Thank you. " + times("la", 8) + " and then", true},
      // Characters, not bytes: 15 of them are too few even though they take 45 bytes.
      {times("哈", 15), false},
      {times("哈", 16), true},
      {times("谢谢", 8), true},
      {"The quick brown fox jumps over the lazy dog", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_text_repetition(c.text, 4, 8), c.repetitive) << c.text;
  }
}

struct WordRepetitionCase {
  std::string text;
  bool repetitive;
};

TEST(TextFilters, DetectWordRepetitionWeighsPairsAndDoubledWords) {
  const std::vector<WordRepetitionCase> cases = {
      {"the the cat sat", false},     // 1 pair of 4 words: 0.25
      {"the the the the cat", true},  // 2 pairs of 5 words: 0.4
      {"the the the cat", false},     // pairs do not overlap: 1 of 4
      {"hello hello", false},         // fewer than 3 words
      {"The THE cat CAT", true},      // A-Z compared without case
      {"Été été ok", false},          // only A-Z: É and é differ
      {"haha that is funny", false},  // 1 doubled word of 4
      {"haha hehe lol", true},        // 2 doubled words of 3
      {"ByeBye see you", true},       // 1 of 3
      {"go\u3000go\tgo\ngo", true},   // Unicode white space separates words
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_word_repetition(c.text, 0.3f), c.repetitive) << c.text;
  }
}

struct CleanupCase {
  std::string text;
  std::string cleaned;
};

TEST(TextFilters, CleanupWordRepetitionHalvesDoubledWordsAndDropsRepeats) {
  const std::vector<CleanupCase> cases = {
      {"Hello hello HELLO world", "Hello world"},
      {"byebye bye", "bye"},
      {"haha haha ha", "ha"},
      {"hahaha", "hahaha"},  // halves "hah" and "aha" differ
      {"a  b\n\nb\u3000c", "a b c"},
      {"one two one", "one two one"},  // only neighbours count
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanup_word_repetition(c.text), c.cleaned) << c.text;
}

struct Segment {
  std::string text;
  double start_time = 0;
};

struct RedistributeCase {
  const char* name;
  std::string full_text;
  std::vector<std::string> tokens;
  std::vector<std::string> texts;
};

TEST(TextFilters, RedistributeTextGivesSegmentsTheTextsExactWording) {
  const std::vector<RedistributeCase> cases = {
      {"spaces and the final stop", "I am here.", {"I", "am", "here"}, {"I", " am", " here."}},
      {"a token in another case is not found",
       "Hello World",
       {"hello", "World"},
       {"hello", "Hello World"}},
      {"text without blanks", "你好，世界。", {"你好", "世界"}, {"你好", "，世界。"}},
      {"the rest goes to the last segment", "one two three", {"one"}, {"one two three"}},
      {"segments past the end keep their texts", "a b", {"a", "b", "c"}, {"a", " b", "c"}},
      {"an empty text changes nothing", "", {"x", "y"}, {"x", "y"}},
      {"the first occurrence from the position on",
       "no, no, no",
       {"no", "no", "no"},
       {"no", ", no", ", no"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Segment> segments;
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
      segments.push_back({c.tokens[i], static_cast<double>(i)});
    }
    redistribute_text_to_segments(c.full_text, segments);
    ASSERT_EQ(segments.size(), c.texts.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].text, c.texts[i]);
      EXPECT_EQ(segments[i].start_time, static_cast<double>(i)) << "only the texts change";
    }
  }
}

TEST(TextFilters, RedistributeTextWithoutSegmentsDoesNothing) {
  std::vector<Segment> none;
  redistribute_text_to_segments("some text", none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace corvel::streaming
