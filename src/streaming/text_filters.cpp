/*
 * Finds repetitions in transcribed text by characters and by words, removes the repeated words,
 * and spreads a text over existing tokens. The character check decodes UTF-8 into code points, so
 * pattern lengths count characters and case matters. The word checks share one splitting at white
 * space and one test for doubled words, and compare bytes with only ASCII case folded. Words are
 * views into the caller's text until the cleanup copies them into its result. Redistribution
 * searches raw bytes and rewrites the tokens in place.
 */
#include "streaming/text_filters.h"

#include <algorithm>
#include <cstdint>

#include "support/log.h"

namespace corvel::streaming {

namespace {

// One character: its code point and where its bytes lie. An ill-formed byte is a character of
// its own, never equal to a well-formed one.
struct Character {
  std::uint32_t code_point;
  std::size_t begin;
  std::size_t end;
};

// Reads the length from the lead byte's high bits. A continuation byte (10xxxxxx) or a value from
// 0xF8 up gives 0, which the decoder takes as ill-formed.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

Character decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = sequence_length(lead);
  // 0x110000 is one past the last Unicode code point, and adding the byte keeps different bad
  // bytes apart. The character spans a single byte, so decoding resumes right behind it.
  const Character ill_formed{0x110000u + lead, at, at + 1};
  if (length == 0 || at + length > text.size()) return ill_formed;
  if (length == 1) return {lead, at, at + 1};
  // The mask keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. The bytes C3 A9 give 3, then 3 << 6 | 0x29 = 0xE9.
  std::uint32_t code_point = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return ill_formed;
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  return {code_point, at, at + length};
}

std::vector<Character> characters(std::string_view text) {
  std::vector<Character> out;
  // A decoded character ends at least one byte past its beginning, so the loop advances over
  // ill-formed bytes too.
  for (std::size_t at = 0; at < text.size(); at = out.back().end)
    out.push_back(decode_at(text, at));
  return out;
}

// The Unicode White_Space property.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t word_begin = 0;
  bool in_word = false;
  for (const Character& c : characters(text)) {
    if (is_white_space(c.code_point)) {
      if (in_word) out.push_back(text.substr(word_begin, c.begin - word_begin));
      in_word = false;
    } else if (!in_word) {
      word_begin = c.begin;
      in_word = true;
    }
  }
  // A word reaching the end of the text has no white space behind it to close it in the loop.
  if (in_word) out.push_back(text.substr(word_begin));
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many bytes from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// "haha", "ByeBye": at least 4 bytes, even, cut between characters, halves equal.
bool is_doubled(std::string_view word) {
  const std::size_t half = word.size() / 2;
  return word.size() >= 4 && word.size() % 2 == 0 && !is_continuation_byte(word[half]) &&
         equal_ignoring_ascii_case(word.substr(0, half), word.substr(half));
}

bool same_characters(const std::vector<Character>& chars, std::size_t a, std::size_t b,
                     std::size_t length) {
  for (std::size_t k = 0; k < length; ++k) {
    if (chars[a + k].code_point != chars[b + k].code_point) return false;
  }
  return true;
}

// How often the `length` characters at `start` follow each other from there on.
std::size_t run_length(const std::vector<Character>& chars, std::size_t start, std::size_t length) {
  std::size_t repeats = 1;
  // A partial block at the end does not count: "ababa" from 0 with length 2 gives 2.
  for (std::size_t block = start + length; block + length <= chars.size(); block += length) {
    if (!same_characters(chars, start, block, length)) break;
    ++repeats;
  }
  return repeats;
}

}  // namespace

bool detect_text_repetition(std::string_view text, std::size_t max_pattern_length,
                            std::size_t min_repeats) {
  const std::vector<Character> chars = characters(text);
  const std::size_t n = chars.size();
  if (n < 2 * min_repeats) return false;
  // A count of 0 would divide by zero; no caller asks for it.
  const std::size_t longest =
      std::min(max_pattern_length, n / std::max<std::size_t>(min_repeats, 1));
  // A longer pattern could not fit often enough: with 8 repeats, 16 characters allow patterns of
  // up to 2, and 32 allow 4.
  for (std::size_t length = 1; length <= longest; ++length) {
    for (std::size_t start = 0; start + length <= n; ++start) {
      if (run_length(chars, start, length) >= min_repeats) return true;
    }
  }
  return false;
}

bool detect_word_repetition(std::string_view text, float threshold) {
  const std::vector<std::string_view> list = words(text);
  if (list.size() < 3) return false;
  std::size_t count = 0;
  // A matched pair is stepped over whole, so "no no no" holds one pair, not two.
  for (std::size_t i = 0; i + 1 < list.size();) {
    if (equal_ignoring_ascii_case(list[i], list[i + 1])) {
      ++count;
      i += 2;
    } else {
      i += 1;
    }
  }
  // Doubled words count on top of the pairs, so the ratio can pass 1: "haha haha haha" has one
  // pair and three doubled words, 4 / 3.
  count += static_cast<std::size_t>(std::count_if(list.begin(), list.end(), is_doubled));
  return static_cast<float>(count) / static_cast<float>(list.size()) >= threshold;
}

std::string cleanup_word_repetition(std::string_view text) {
  std::vector<std::string_view> kept;
  for (std::string_view word : words(text)) {
    // Halving comes before the comparison, so "ha haha" shrinks to "ha". It happens once per word:
    // "hahahaha" becomes "haha".
    if (is_doubled(word)) word = word.substr(0, word.size() / 2);
    if (!kept.empty() && equal_ignoring_ascii_case(kept.back(), word)) continue;
    kept.push_back(word);
  }
  std::string out;
  for (std::string_view word : kept) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

void redistribute_text(std::string_view full_text, std::span<std::string* const> texts) {
  std::size_t position = 0;
  for (std::size_t i = 0; i < texts.size() && position < full_text.size(); ++i) {
    std::string& token = *texts[i];
    // Searching from `position` keeps the tokens in order, so a repeated word matches its next
    // occurrence and not one already given away.
    const std::size_t found = full_text.find(token, position);
    if (found == std::string_view::npos) {
      log::warn(log::target::kStreaming,
                "redistribute: token {:?} not found in remaining text at pos {}", token, position);
      // `position` stays put, so the text skipped here goes to the next token that is found, or to
      // the last one.
      continue;
    }
    const std::size_t token_end = found + token.size();
    token = std::string(full_text.substr(position, token_end - position));
    position = token_end;
  }
  if (position < full_text.size() && !texts.empty()) {
    *texts.back() += full_text.substr(position);
  }
}

}  // namespace corvel::streaming
