// Language names, Chinese script conversion and the cleaning of language-model output.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "chinese/chinese.h"
#include "service/language_names.h"
#include "service/llm_output.h"

namespace corvel {
namespace {

// The key is split at underscores, the first character of each piece is upper-cased and the pieces
// are joined with spaces. So a__b has an empty middle piece and gets two spaces. A bad byte spares
// only its own piece: def after it still becomes Def.
TEST(FormatLanguageForCli, GivesTheServersNameOfEveryCatalogKey) {
  const struct {
    std::string key, name;
  } cases[] = {
      {"english", "English"},
      {"chinese", "Chinese"},
      {"traditional_chinese", "Traditional Chinese"},
      {"simplified_chinese", "Simplified Chinese"},
      {"cantonese", "Cantonese"},
      {"minnan", "Minnan"},
      {"minnan_traditional", "Minnan Traditional"},
      {"vietnamese", "Vietnamese"},
      {"auto", "Auto"},
      // The rest of a piece is not lower-cased; empty pieces stay empty.
      {"eNGLISH", "ENGLISH"},
      {"a__b", "A  B"},
      {"_x_", " X "},
      {"", ""},
      // Full Unicode upper-casing of the first character, which may grow.
      {"ßa_éb", "SSa Éb"},
      // Bytes that are not UTF-8 stay as they were.
      {"\xff" "abc_def", "\xff" "abc Def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::format_language_for_cli(c.key), c.name) << c.key;
  }
}

TEST(ModelLanguage, MapsMinnanTraditionalAndDropsAuto) {
  const struct {
    std::string key;
    // No value means no language is passed on, which only auto gives here; an empty key stays an
    // empty string, and unknown handling must not merge the two.
    std::optional<std::string> language;
  } cases[] = {
      {"minnan_traditional", "minnan"},
      {"minnan", "minnan"},
      {"auto", std::nullopt},
      {"english", "english"},
      {"traditional_chinese", "traditional_chinese"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chinese::model_language(c.key), c.language) << c.key;
}

// Beyond the two exact keys, what counts is the word 繁體 anywhere in the key. The match is exact:
// the capitalised Traditional_Chinese and the simplified spelling 繁体 do not qualify.
TEST(NeedsTraditionalConversion, HoldsForTheTwoTraditionalKeysAndAnyKeyNamingTraditional) {
  const struct {
    std::string key;
    bool needed;
  } cases[] = {
      {"traditional_chinese", true},
      {"minnan_traditional", true},
      {"中文（繁體）", true},
      {"繁體", true},
      {"Traditional_Chinese", false},
      {"chinese", false},
      {"minnan", false},
      {"simplified_chinese", false},
      {"繁体", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chinese::needs_traditional_conversion(c.key), c.needed) << c.key;
  }
}

// Conversion cannot go character by character alone: 发 has two traditional forms, and 头发 (hair)
// needs 髮, not 發. One invalid byte leaves the whole text alone, including the valid characters
// before it.
TEST(ToTraditional, ConvertsSimplifiedCharactersAndLeavesEverythingElse) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"", ""},
      {"简体中文", "簡體中文"},
      {"汉语语音识别", "漢語語音識別"},
      {"后来的头发", "後來的頭髮"},
      {"Hello 世界 123", "Hello 世界 123"},
      {"已經是繁體", "已經是繁體"},
      // Text that is not UTF-8 comes back untouched rather than with replacement characters.
      {"简体\xff", "简体\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(chinese::to_traditional(c.text), c.expected) << c.text;
}

// Only the tags go; text between a pair such as think stays. A pattern needs content to match, so
// <||> and <blank> without digits survive. In the nested case, taking out the inner <|im_end|>
// joins the outer halves into another one, which the later pattern removes.
TEST(StripLlmTokens, RemovesControlTokensAndTrims) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"Hello<|im_end|>", "Hello"},
      {"<|im_start|>assistant\nHi there", "assistant\nHi there"},
      {"  \n\t ", ""},
      {"<think>kept</think> text", "kept text"},
      {"a<blank12>b", "ab"},
      {"a<blank١٢>b", "ab"},  // Arabic-Indic digits are decimal digits too
      {"a<blank>b", "a<blank>b"},
      {"x<|custom_token|>y", "xy"},
      {"x<|multi\nline|>y", "xy"},
      {"x<||>y", "x<||>y"},
      {"<tts_text_bos_single>said<asr_text>", "said"},
      // Removal is one pass per token: pieces that meet afterwards are taken by the pattern.
      {"<|im_<|im_end|>end|>", ""},
      {"keep | bars | here", "keep | bars | here"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::strip_llm_tokens(c.text), c.expected) << c.text;
}

// Here think and tool blocks go with their content, and an unclosed <think> drops everything after
// it. Context text is dropped when a target marker follows, but kept when there is none. The
// lead-in phrase matches in either letter case and is cut only if a colon or quote comes after it,
// so "is below" stays; with both, the cut runs through the quote. A closing quote goes only as the
// very last character, so one before a full stop stays.
TEST(CleanLlmOutput, LeavesTheBareCorrectedText) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"<think>reasoning here</think>\n  The answer.  ", "The answer."},
      {"Answer</think>", "Answer"},
      {"Before</think> middle <think>after", "Before middle"},
      {"The answer.<think>unfinished reasoning", "The answer."},
      {"<tool_call>{\"x\":1}</tool_call>Done<tool_response>r</tool_response>", "Done"},
      {"[context_before]a[/context_before][target]  fixed text", "fixed text"},
      {"<context_before>a</context_before><target>fixed</target><context_after>b</context_after>",
       "fixed"},
      {"[context_before]one[/context_before] two [context_after]three[/context_after]",
       "one two three"},
      {"THE CORRECTED TEXT IS: Hello world", "Hello world"},
      {"Sure! The corrected text is \"Hello world\"", "Hello world"},
      {"The corrected text is \"Hello world\".", "Hello world\"."},
      {"Here: the corrected text is \"quoted\"", "quoted"},
      {"the corrected text is below", "the corrected text is below"},
      {"the corrected text is: a \"quote\" after the colon", "quote\" after the colon"},
      {"<|im_end|>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(service::clean_llm_output(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace corvel
