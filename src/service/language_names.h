#pragma once
// The inference server's names of the languages.
#include <string>
#include <string_view>

namespace corvel::service {

// "traditional_chinese" gives "Traditional Chinese"; any other key is split at each underscore,
// each piece's first character upper-cased (full Unicode mapping, the rest unchanged), and the
// pieces joined by single blanks: "minnan_traditional" gives "Minnan Traditional".
std::string format_language_for_cli(std::string_view language_key);

}  // namespace corvel::service
