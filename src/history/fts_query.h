#pragma once
// Turns what a user types into an FTS5 query that cannot be malformed: every blank-separated
// term becomes an FTS5 string (inner double quotes doubled), so quotes, hyphens, colons,
// parentheses and operator words are matched as text; the terms are joined by AND.
#include <string>
#include <string_view>

namespace corvel::history {

// Empty when the text holds no term.
std::string quote_fts_terms(std::string_view text);

}  // namespace corvel::history
