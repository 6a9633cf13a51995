/*
 * Checks the status-text and percent-encoding helpers with tables that pair an input with the
 * exact text expected. The loops use EXPECT, so one wrong row does not hide the rows after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/http_client.h"

namespace corvel::support {
namespace {

TEST(StatusWithReason, WritesTheCanonicalPhraseOrJustTheCode) {
  const struct {
    int status;
    std::string expected;
  } cases[] = {
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {301, "301 Moved Permanently"},
      {404, "404 Not Found"},
      {416, "416 Range Not Satisfiable"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {299, "299"},  // unassigned
      {306, "306"},  // reserved, no phrase
      {0, "0"},
      {-1, "-1"},
  };
  // A code without a phrase gives the bare number with no trailing space; zero and negative values
  // take the same way.
  for (const auto& c : cases) {
    EXPECT_EQ(status_with_reason(c.status), c.expected) << c.status;
  }
}

TEST(ReasonPhrase, IsEmptyForAnUnknownCode) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(999), "");
}

TEST(UrlEncode, KeepsOnlyUnreservedCharacters) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"owner/repo", "owner%2Frepo"},
      {"?&=+#%", "%3F%26%3D%2B%23%25"},
      {"..", ".."},
      {"é", "%C3%A9"},
      {"\xff", "%FF"},  // invalid UTF-8 is encoded byte by byte
      {std::string("a\0b", 3), "a%00b"},
  };
  // The input is printed on failure. The last row needs its explicit length of 3, as a plain
  // literal would end at the NUL.
  for (const auto& c : cases) {
    EXPECT_EQ(url_encode(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace corvel::support
