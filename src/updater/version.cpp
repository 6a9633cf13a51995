/*
 * Cuts version texts at their dots into lists of numbers and compares those lists, so that 1.10
 * ranks above 1.9, which comparing the texts would get wrong.
 */
#include "updater/version.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace corvel::updater {

namespace {

std::optional<std::uint32_t> read_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() ||
      !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Only digits get this far, so the error left to catch is overflow: 4294967296 is dropped like
  // any unreadable piece.
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::uint32_t> version_parts(std::string_view version) {
  std::vector<std::uint32_t> parts;
  while (true) {
    std::size_t dot = version.find('.');
    // Without a further dot the count is npos and substr takes the rest, so the last piece is read
    // before the return.
    if (auto number = read_piece(version.substr(0, dot))) parts.push_back(*number);
    if (dot == std::string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
}

bool is_newer(const std::vector<std::uint32_t>& offered,
              const std::vector<std::uint32_t>& running) {
  return std::lexicographical_compare(running.begin(), running.end(), offered.begin(),
                                      offered.end());
}

}  // namespace corvel::updater
