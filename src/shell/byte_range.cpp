/*
 * Turns a Range header and a file size into the whole file, one inclusive range clamped to the
 * file, or a range that cannot be met. parse_range cuts the text at the unit and the dash,
 * read_offset checks each number, and partial and suffix build the result. Syntax is judged before
 * size, so malformed text is answered whole even for an empty file.
 */
#include "shell/byte_range.h"

#include <charconv>
#include <optional>

namespace corvel::shell {
namespace {

constexpr std::uint64_t kHuge = UINT64_MAX;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Digits only; a number too large for 64 bits reads as the largest value (it is past any file).
std::optional<std::uint64_t> read_offset(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  // The loop above leaves only digits, so overflow is the one error that can still come back.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) return kHuge;
  return value;
}

bool starts_with_bytes_unit(std::string_view text) {
  constexpr std::string_view kUnit = "bytes=";
  if (text.size() < kUnit.size()) return false;
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != kUnit[i]) return false;
  }
  return true;
}

RangeRequest partial(std::uint64_t first, std::uint64_t last) {
  return {RangeRequest::Kind::Partial, {first, last}};
}

RangeRequest suffix(std::uint64_t count, std::uint64_t size) {
  // This also keeps size - 1 below from wrapping round on an empty file.
  if (count == 0 || size == 0) return {RangeRequest::Kind::Unsatisfiable, {}};
  // For 1000 bytes, "-300" gives 700-999; for 200 bytes it gives 0-199, the whole file as a part.
  return partial(count >= size ? 0 : size - count, size - 1);
}

}  // namespace

RangeRequest parse_range(std::string_view header, std::uint64_t file_size) {
  header = trim(header);
  if (!starts_with_bytes_unit(header)) return {};
  const std::string_view ranges = trim(header.substr(6));
  if (ranges.find(',') != std::string_view::npos) return {};
  const auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first_text = trim(ranges.substr(0, dash));
  const std::string_view last_text = trim(ranges.substr(dash + 1));

  // No first number means the last N bytes; a lone "-" has no count either and is answered whole.
  if (first_text.empty()) {
    const std::optional<std::uint64_t> count = read_offset(last_text);
    return count ? suffix(*count, file_size) : RangeRequest{};
  }
  const std::optional<std::uint64_t> first = read_offset(first_text);
  if (!first) return {};
  std::uint64_t last = kHuge;
  if (!last_text.empty()) {
    const std::optional<std::uint64_t> read = read_offset(last_text);
    if (!read || *read < *first) return {};
    last = *read;
  }
  // An empty file always ends here, so file_size - 1 cannot wrap. With 1000 bytes, "900-" leaves
  // last at kHuge and becomes 900-999.
  if (*first >= file_size) return {RangeRequest::Kind::Unsatisfiable, {}};
  return partial(*first, last >= file_size ? file_size - 1 : last);
}

std::string content_range(const ByteRange& range, std::uint64_t file_size) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
         std::to_string(file_size);
}

}  // namespace corvel::shell
