/*
 * Builds the FTS5 query in one pass over the text, opening a quoted string at a term's first
 * character and closing it at the next blank or the end.
 */
#include "history/fts_query.h"

namespace corvel::history {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string quote_fts_terms(std::string_view text) {
  std::string query;
  bool in_term = false;
  for (char c : text) {
    if (is_blank(c)) {
      if (in_term) query += '"';
      in_term = false;
      continue;
    }
    if (!in_term) query += query.empty() ? "\"" : " \"";
    in_term = true;
    query += c;
    // For example, say "hi" becomes "say" """hi""".
    if (c == '"') query += '"';
  }
  if (in_term) query += '"';
  return query;
}

}  // namespace corvel::history
