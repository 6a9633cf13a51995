#pragma once
// Version texts as the updater compares them: the numeric pieces between the dots.
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvel::updater {

// The pieces that read completely as an unsigned 32-bit decimal (one leading "+" allowed); every
// other piece is dropped and the following numbers move up. "1.2.3-beta" gives [1, 2].
std::vector<std::uint32_t> version_parts(std::string_view version);

// Lexicographic order: the first differing pair decides, then the longer list is newer.
bool is_newer(const std::vector<std::uint32_t>& offered, const std::vector<std::uint32_t>& running);

}  // namespace corvel::updater
