#pragma once
// When and how recognised text is turned from Simplified into Traditional Chinese characters, and
// which language a key hands to the inference server. Pure functions; any thread may call them.
#include <optional>
#include <string>
#include <string_view>

namespace corvel::chinese {

// "minnan_traditional" gives "minnan", "auto" gives none, every other key comes back unchanged.
std::optional<std::string> model_language(std::string_view language_key);

// True for "traditional_chinese", "minnan_traditional" and any key containing "繁體".
bool needs_traditional_conversion(std::string_view language_key);

// The text through ICU's "Hans-Hant" transform. The empty text, text that is not valid UTF-8 and
// a transform that cannot be had come back unchanged (the last with a warning in the log).
std::string to_traditional(std::string_view text);

}  // namespace corvel::chinese
