/*
 * Reduces raw model output to plain text by literal searches and two compiled patterns. Streamed
 * tokens need just the control token removal, while a final text passes through a fixed chain:
 * whole blocks, control tokens, target markers, lead-in, trim. Each step works on the result of
 * the one before, and the order matters because later steps would destroy the tags that earlier
 * ones look for. The compiled patterns are the one state kept between calls.
 */
#include "service/llm_output.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <optional>

#include "support/utf8.h"

namespace corvel::service {

namespace {

// The size must equal the number of entries: a spare one would be an empty view, which remove_all
// would find at the same place for ever.
constexpr std::array<std::string_view, 30> kControlTokens = {
    "<|im_end|>",       "<|im_start|>",    "<|endoftext|>",        "<im_end>",
    "<im_start>",       "<|object_ref_start|>", "<|object_ref_end|>", "<|box_start|>",
    "<|box_end|>",      "<|quad_start|>",  "<|quad_end|>",         "<|vision_start|>",
    "<|vision_end|>",   "<|vision_pad|>",  "<|image_pad|>",        "<|video_pad|>",
    "<|audio_start|>",  "<|audio_end|>",   "<|audio_pad|>",        "<tts_pad>",
    "<tts_text_bos>",   "<tts_text_eod>",  "<tts_text_bos_single>", "<asr_text>",
    "<tool_call>",      "</tool_call>",    "<tool_response>",      "</tool_response>",
    "<think>",          "</think>"};

// A pair of tags whose content goes with them, unlike the control tokens, where the text between
// stays.
struct Block {
  std::string_view open;
  std::string_view close;
};
constexpr std::array<Block, 3> kBlocks = {Block{"<think>", "</think>"},
                                          Block{"<tool_call>", "</tool_call>"},
                                          Block{"<tool_response>", "</tool_response>"}};

// As with the control tokens, a size above the number of entries would make remove_all loop
// without end.
constexpr std::array<std::string_view, 12> kContextMarkers = {
    "[context_before]", "[/context_before]", "[context_after]", "[/context_after]",
    "[target]",         "[/target]",         "<context_before>", "</context_before>",
    "<context_after>",  "</context_after>",  "<target>",         "</target>"};

// Must be lower case, since find_without_case lowers the searched text but not the phrase.
constexpr std::string_view kLeadIn = "the corrected text is";

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Pattern = std::unique_ptr<pcre2_code, CodeDeleter>;

// Unicode-aware (\d takes every decimal digit); invalid UTF-8 in a text never matches instead of
// failing the whole match.
Pattern compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  return Pattern(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                               nullptr));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Copies the stretches between matches into a new string. With "a<blank1>b" the match spans bytes
// 1 to 9, so "a" is kept and the search goes on at "b".
std::string remove_matches(const pcre2_code* pattern, std::string_view text) {
  const std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
      pcre2_match_data_create_from_pattern(pattern, nullptr));
  std::string kept;
  PCRE2_SIZE from = 0;
  while (from <= text.size()) {
    const int found = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                  from, 0, match.get(), nullptr);
    // Negative results cover both no match and a matching error; either way the rest of the text
    // is kept as it is.
    if (found < 0) break;
    const PCRE2_SIZE* bounds = pcre2_get_ovector_pointer(match.get());
    kept.append(text.substr(from, bounds[0] - from));
    // Neither pattern matches the empty text, so each match moves on.
    from = bounds[1];
  }
  if (from < text.size()) kept.append(text.substr(from));
  return kept;
}

void remove_all(std::string& text, std::string_view part) {
  // After an erase the search resumes at the same position, where the following text has moved up,
  // so adjacent copies are both found.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
}

// Complete blocks go, then an unclosed one runs to the end.
std::string remove_blocks(std::string text) {
  for (const Block& block : kBlocks) {
    for (;;) {
      const std::size_t open = text.find(block.open);
      const std::size_t close = text.find(block.close);
      if (open == std::string::npos || close == std::string::npos || open >= close) break;
      // For "<think>x</think>y" open is 0 and close is 8, so 8 + 8 - 0 = 16 bytes go and "y" is
      // left.
      text.erase(open, close + block.close.size() - open);
    }
    // This is also reached when a closing tag stands before the opening one: "a</think>b<think>c"
    // becomes "a</think>b", and the stray tag goes later with the control tokens.
    if (const std::size_t open = text.find(block.open); open != std::string::npos) {
      text.erase(open);
    }
  }
  return text;
}

// What follows the first `open`, up to the first `close` after it or the end; none without it.
std::optional<std::string> marked_target(std::string_view text, std::string_view open,
                                         std::string_view close) {
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view after = text.substr(start + open.size());
  // Without a closing marker find gives npos, and substr then takes everything to the end.
  return std::string(after.substr(0, after.find(close)));
}

// The marked target, or the text without any context marker.
std::string extract_target(std::string text) {
  // The square form wins over the angle form. An empty target still counts as found, so
  // "[target][/target]" yields an empty text and not the surrounding words.
  if (auto target = marked_target(text, "[target]", "[/target]")) return *target;
  if (auto target = marked_target(text, "<target>", "</target>")) return *target;
  for (const std::string_view marker : kContextMarkers) remove_all(text, marker);
  return text;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The phrase is ASCII, so comparing ASCII letters without case finds what a Unicode case-blind
// search finds, at a byte offset of the original text.
std::size_t find_without_case(std::string_view text, std::string_view phrase) {
  // Adding on the left avoids an unsigned subtraction that would wrap round when the text is
  // shorter than the phrase.
  for (std::size_t at = 0; at + phrase.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < phrase.size() && ascii_lower(text[at + i]) == phrase[i]) ++i;
    if (i == phrase.size()) return at;
  }
  return std::string_view::npos;
}

// A lead-in sentence before the corrected text goes.
std::string drop_lead_in(std::string text) {
  const std::size_t lead_in = find_without_case(text, kLeadIn);
  if (lead_in == std::string::npos) return text;
  // Quotes and colons ahead of the phrase must not count, so both searches begin at the phrase.
  const std::string_view rest = std::string_view(text).substr(lead_in);
  // The quote is tried before the colon: in 'The corrected text is: "Hi"' the colon would leave
  // the quotes around the answer. Inner quotes stay; just one at the very end is dropped.
  if (const std::size_t quote = rest.find('"'); quote != std::string_view::npos) {
    std::string quoted(rest.substr(quote + 1));
    if (!quoted.empty() && quoted.back() == '"') quoted.pop_back();
    return quoted;
  }
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    return std::string(rest.substr(colon + 1));
  }
  // With neither a quote nor a colon there is no clear start of the answer, so the whole text
  // stays, phrase included.
  return text;
}

}  // namespace

std::string strip_llm_tokens(std::string_view text) { return utf8::trim(remove_llm_tokens(text)); }

std::string remove_llm_tokens(std::string_view text) {
  // Compiled on the first call and shared afterwards; the language makes that initialisation
  // thread-safe, and each match uses its own match data.
  static const Pattern kBlankTag = compile(R"(<blank\d+>)");
  // At least one character must stand between the bars, so "<||>" stays.
  static const Pattern kBarTag = compile(R"(<\|[^|]+\|>)");
  std::string stripped(text);
  for (const std::string_view token : kControlTokens) remove_all(stripped, token);
  stripped = remove_matches(kBlankTag.get(), stripped);
  return remove_matches(kBarTag.get(), stripped);
}

std::string clean_llm_output(std::string_view text) {
  // Blocks must go while their tags are still there: removing the control tokens first would leave
  // the reasoning text behind with nothing to mark it.
  std::string cleaned = remove_blocks(std::string(text));
  cleaned = strip_llm_tokens(cleaned);
  // "[target]The corrected text is: Hi[/target]" becomes "The corrected text is: Hi" here, then "
  // Hi" after the lead-in is dropped, which is why a last trim follows.
  cleaned = extract_target(std::move(cleaned));
  cleaned = drop_lead_in(std::move(cleaned));
  return utf8::trim(cleaned);
}

}  // namespace corvel::service
