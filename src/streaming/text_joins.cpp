/*
 * Decides from the two characters at a seam whether joined transcript pieces need a blank, and
 * inserts it. The last code point before the seam and the first one after it are decoded with ICU
 * and tested for being a blank or belonging to a script written without them. Both the string join
 * and the chunk separation rest on this one decision.
 */
#include "streaming/text_joins.h"

#include <unicode/uscript.h>
#include <unicode/utf8.h>

namespace corvel::streaming {

namespace {

UChar32 first_code_point(std::string_view text) {
  UChar32 c = U_SENTINEL;
  int32_t at = 0;
  // ICU sets `c` to a negative value for an ill-formed sequence, which the script test answers
  // with false.
  U8_NEXT(text.data(), at, static_cast<int32_t>(text.size()), c);
  return c;
}

UChar32 last_code_point(std::string_view text) {
  UChar32 c = U_SENTINEL;
  auto at = static_cast<int32_t>(text.size());
  U8_PREV(text.data(), 0, at, c);
  return c;
}

// Characters of scripts (and their punctuation) that are written without blanks between words.
bool written_without_blanks(UChar32 c) {
  if (c < 0) return false;
  // These blocks hold punctuation such as U+3002 whose script is Common, so the script lookup
  // below would not recognise it.
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
  // ICU functions return at once when the status passed in already holds a failure, so it must
  // start as U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  if (U_FAILURE(status)) return false;
  switch (script) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      return false;
  }
}

bool is_blank(UChar32 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool needs_blank_between(std::string_view before, std::string_view after) {
  // With an empty side there is no seam, and the decoders need at least one byte to read.
  if (before.empty() || after.empty()) return false;
  const UChar32 last = last_code_point(before);
  const UChar32 first = first_code_point(after);
  return !(is_blank(last) || is_blank(first) || written_without_blanks(last) ||
           written_without_blanks(first));
}

std::string join_with_blank_if_needed(std::string_view text, std::string_view piece) {
  std::string joined(text);
  if (needs_blank_between(text, piece)) joined += ' ';
  joined += piece;
  return joined;
}

void separate_chunk(std::string_view transcript_before,
                    std::vector<service::AlignmentSegment>& chunk) {
  // Only the first segment meets the earlier transcript. Once it starts with a blank, a second
  // call changes nothing.
  if (chunk.empty() || !needs_blank_between(transcript_before, chunk.front().text)) return;
  chunk.front().text.insert(0, 1, ' ');
}

}  // namespace corvel::streaming
