/*
 * Checks the reading of an HTTP request head from the bytes received so far, and the decoding of a
 * target's path. A read ends as complete, incomplete or refused, and a refusal carries an HTTP
 * status. A further test looks at the method, target and fields that a complete head holds.
 * Decoding is a separate step that takes the target as it was sent.
 */
#include "shell/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace corvel::shell {
namespace {

// Names run X-0, X-1 and so on, each line ending in CRLF. The blank line is left out, so a caller
// appends one CRLF to finish the head, or leaves it off to test a head still arriving.
std::string fields_of(std::size_t count, std::size_t value_bytes = 1) {
  std::string fields;
  for (std::size_t i = 0; i < count; ++i) {
    fields += "X-" + std::to_string(i) + ": " + std::string(value_bytes, 'v') + "\r\n";
  }
  return fields;
}

TEST(RequestHead, JudgesWhatArrivedSoFar) {
  using State = HeadRead::State;
  // The slash counts towards the cap, so one more character is enough for a 414.
  const std::string target_at_cap = "/" + std::string(kMaxRequestTarget - 1, 'a');
  // Fields of exactly the allowed bytes: 4 bytes of name and ": ", the value, CRLF; the blank
  // line's CRLF counts too.
  const std::string field_at_cap = "X-A: " + std::string(kMaxHeaderBytes - 9, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string received;
    State state;
    // Stays 0 unless the state is Refused.
    int status;
  } cases[] = {
      {"a whole head", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", State::Complete, 0},
      {"HTTP/1.0", "HEAD /a HTTP/1.0\r\n\r\n", State::Complete, 0},
      {"a body after the head is left alone", "GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\n", State::Complete, 0},
      {"nothing yet", "", State::Incomplete, 0},
      {"half a request line", "GET /a HT", State::Incomplete, 0},
      {"fields without the blank line", "GET /a HTTP/1.1\r\nHost: h\r\n", State::Incomplete, 0},
      {"a field cut short", "GET /a HTTP/1.1\r\nHost: h", State::Incomplete, 0},
      {"garbage", "garbage\r\n\r\n", State::Refused, 400},
      {"bare LF ends the request line", "GET /a HTTP/1.1\n\n", State::Refused, 400},
      {"bare LF ends a field", "GET /a HTTP/1.1\r\nHost: h\n\r\n", State::Refused, 400},
      {"unknown version", "GET /a HTTP/2.0\r\n\r\n", State::Refused, 400},
      {"two spaces", "GET  /a HTTP/1.1\r\n\r\n", State::Refused, 400},
      {"absolute form", "GET http://h/a HTTP/1.1\r\n\r\n", State::Refused, 400},
      {"a control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", State::Refused, 400},
      {"a method that is no token", "G(T /a HTTP/1.1\r\n\r\n", State::Refused, 400},
      {"space before the colon", "GET /a HTTP/1.1\r\nHost : h\r\n\r\n", State::Refused, 400},
      {"a folded field", "GET /a HTTP/1.1\r\nX: a\r\n b\r\n\r\n", State::Refused, 400},
      {"a field without a colon", "GET /a HTTP/1.1\r\nHost\r\n\r\n", State::Refused, 400},
      {"a bare CR in a value", "GET /a HTTP/1.1\r\nX: a\rb\r\n\r\n", State::Refused, 400},
      {"the longest target", "GET " + target_at_cap + " HTTP/1.1\r\n\r\n", State::Complete, 0},
      {"a target past the cap", "GET " + target_at_cap + "a HTTP/1.1\r\n\r\n", State::Refused, 414},
      {"a request line that never ends", "GET /" + std::string(kMaxRequestTarget + 100, 'a'), State::Refused, 414},
      {"a method that never ends", std::string(kMaxRequestLine + 1, 'G') + " / HTTP/1.1\r\n\r\n", State::Refused, 414},
      {"fields at the cap", "GET /a HTTP/1.1\r\n" + field_at_cap + "\r\n", State::Complete, 0},
      {"fields past the cap", "GET /a HTTP/1.1\r\n" + field_at_cap + "X: 1\r\n\r\n", State::Refused, 431},
      {"one field past the cap, still arriving",
       "GET /a HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'v'), State::Refused, 431},
      {"the most fields", "GET /a HTTP/1.1\r\n" + fields_of(kMaxHeaderCount) + "\r\n", State::Complete, 0},
      {"one field too many, before the head ends",
       "GET /a HTTP/1.1\r\n" + fields_of(kMaxHeaderCount + 1), State::Refused, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadRead read = read_request_head(c.received);
    EXPECT_EQ(read.state, c.state);
    EXPECT_EQ(read.status, c.status);
  }
}

TEST(RequestHead, KeepsTheRequestLineAndTheFields) {
  const HeadRead read = read_request_head(
      "HEAD /t/%2Fa%20b?x=1 HTTP/1.1\r\nhost:  127.0.0.1:80 \r\nRange:bytes=0-1\r\nHOST: other\r\n"
      "X-Empty:\r\n\r\n");
  ASSERT_EQ(read.state, HeadRead::State::Complete);
  EXPECT_EQ(read.head.method, "HEAD");
  EXPECT_EQ(read.head.target, "/t/%2Fa%20b?x=1");
  // Field names match without regard to case, and spaces around the value are dropped. With host
  // and HOST both sent, field gives the first and count gives 2, so a repeat can be noticed.
  EXPECT_EQ(read.head.field("Host"), "127.0.0.1:80");
  EXPECT_EQ(read.head.count("Host"), 2u);
  EXPECT_EQ(read.head.field("range"), "bytes=0-1");
  EXPECT_EQ(read.head.field("X-Empty"), "");
  // An absent field is nullopt, while X-Empty above is present with an empty value.
  EXPECT_EQ(read.head.field("Content-Length"), std::nullopt);
}

TEST(RequestHead, DecodesThePathOfATarget) {
  struct Case {
    const char* target;
    // A std::string because the %00 case decodes to a NUL byte, where a C string would end; its
    // length of 4 is "/t/" plus that byte.
    std::string path;
  } cases[] = {
      {"/t/%2Ftmp%2Fa%20b.wav", "/t//tmp/a b.wav"},
      {"/t/a.wav?start=1", "/t/a.wav"},
      {"/t/%C3%BC%3F", "/t/\xC3\xBC?"},
      {"/t/a+b", "/t/a+b"},
      {"/t/%zz%4", "/t/%zz%4"},
      {"/t/%00", std::string("/t/\0", 4)},
  };
  // The query is cut before escapes are decoded: ?start=1 goes, but the question mark from %3F
  // stays. A plus stays a plus, and broken escapes such as %zz pass through unchanged.
  for (const Case& c : cases) EXPECT_EQ(decoded_target_path(c.target), c.path) << c.target;
}

}  // namespace
}  // namespace corvel::shell
