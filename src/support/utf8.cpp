#include "support/utf8.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace corvel::utf8 {

namespace {

// One step through the text: a character, or one ill-formed sequence (ICU takes the longest prefix
// of a valid sequence, so a cut-off character is one unit, as U+FFFD replacement counts it).
struct Unit {
  UChar32 code_point;  // negative for an ill-formed sequence
  std::size_t size;    // bytes
};

Unit unit_at(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t next = at;
  UChar32 code_point = 0;
  U8_NEXT(bytes, next, text.size(), code_point);
  return {code_point, next - at};
}

// Byte offset after the first `count` units.
std::size_t offset_after(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (; count > 0 && at < text.size(); --count) at += unit_at(text, at).size;
  return at;
}

}  // namespace

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += unit_at(text, at).size) ++count;
  return count;
}

std::string_view prefix(std::string_view text, std::size_t count) {
  return text.substr(0, offset_after(text, count));
}

std::string trim(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Unit unit = unit_at(text, at);
    // Ill-formed bytes are not white space: they stay, as every byte between the ends does.
    if (unit.code_point < 0 || !u_isUWhiteSpace(unit.code_point)) {
      if (begin == text.size()) begin = at;
      end = at + unit.size;
    }
    at += unit.size;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string sanitize(std::string_view bytes) {
  std::string clean;
  clean.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Unit unit = unit_at(bytes, at);
    if (unit.code_point < 0) {
      clean += "\xEF\xBF\xBD";
    } else {
      clean.append(bytes.substr(at, unit.size));
    }
    at += unit.size;
  }
  return clean;
}

bool is_valid(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Unit unit = unit_at(bytes, at);
    if (unit.code_point < 0) return false;
    at += unit.size;
  }
  return true;
}

}  // namespace corvel::utf8
