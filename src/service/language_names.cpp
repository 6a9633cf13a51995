/*
 * Builds the display name piece by piece between underscores, upper-casing through ICU instead of
 * byte by byte.
 */
#include "service/language_names.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace corvel::service {

namespace {

// The piece with its first character upper-cased; a piece that starts with invalid UTF-8 stays
// as it is.
std::string capitalise(std::string_view piece) {
  if (piece.empty()) return {};
  int32_t end = 0;
  UChar32 first = 0;
  // Moves end past the first character, so it becomes that character's length in bytes; ill-formed
  // input makes first negative.
  U8_NEXT(piece.data(), end, static_cast<int32_t>(piece.size()), first);
  if (first < 0) return std::string(piece);
  std::string upper;
  // Upper-casing a string lets one character become several, as "ß" becomes "SS".
  icu::UnicodeString(first).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
  upper.append(piece.substr(static_cast<std::size_t>(end)));
  return upper;
}

}  // namespace

std::string format_language_for_cli(std::string_view language_key) {
  if (language_key == "simplified_chinese") return "Simplified Chinese";
  if (language_key == "traditional_chinese") return "Traditional Chinese";
  std::string name;
  for (std::size_t start = 0;;) {
    const std::size_t end = language_key.find('_', start);
    // For the last piece end is npos, and the huge length is cut to what remains. Two underscores
    // in a row give an empty piece and so two blanks.
    name.append(capitalise(language_key.substr(start, end - start)));
    if (end == std::string_view::npos) break;
    name.push_back(' ');
    start = end + 1;
  }
  return name;
}

}  // namespace corvel::service
