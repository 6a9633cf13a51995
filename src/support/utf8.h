#pragma once
// UTF-8 text helpers. Lengths that limit a text count code points, never bytes, and a cut never
// falls inside a character.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvel::utf8 {

// Number of code points. An ill-formed byte counts as one, and so does a character cut off before
// its end: each unit that sanitize() turns into one U+FFFD.
std::size_t length(std::string_view text);

// The first `count` code points (the whole text when shorter).
std::string_view prefix(std::string_view text, std::size_t count);

// The text without leading and trailing Unicode White_Space characters (ICU).
std::string trim(std::string_view text);

// The text with invalid sequences replaced by U+FFFD.
std::string sanitize(std::string_view bytes);

bool is_valid(std::string_view bytes);

}  // namespace corvel::utf8
