/*
 * Feeds text bodies to an EventStreamReader and compares the events it hands out and the final
 * text it keeps. Everything goes through read_stream, which feeds the pieces in order, calls
 * finish() and only then reads the final text. One test varies where the body is cut and expects
 * the same result each time; the other feeds whole bodies and varies which lines count as events.
 */
#include "service/event_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel::service {
namespace {

struct Outcome {
  std::vector<std::string> tokens;  // of every event handed to the handler, in order
  std::string final_text;
};

Outcome read_stream(const std::vector<std::string>& pieces) {
  Outcome outcome;
  EventStreamReader reader([&](const SummarizeEvent& event) { outcome.tokens.push_back(event.token); });
  for (const auto& piece : pieces) reader.feed(piece);
  // Tells the reader that no more bytes will come; a last line without a line feed has to be
  // counted by then.
  reader.finish();
  outcome.final_text = reader.final_text();
  return outcome;
}

// Splits `text` before each of the byte offsets.
std::vector<std::string> cut(const std::string& text, std::vector<std::size_t> offsets) {
  // The offsets count from the start of the text and must ascend: "abcdef" cut at 2 and 5 gives
  // "ab", "cde" and "f".
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (const std::size_t offset : offsets) {
    pieces.push_back(text.substr(start, offset - start));
    start = offset;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

const std::string kTwoEvents =
    "data: {\"token\":\"你\",\"done\":false}\n"
    "data: {\"token\":\"好\",\"done\":true,\"full_text\":\"你好\"}\n";

TEST(EventStream, ReadsLinesWholeHoweverTheBodyIsCut) {
  const std::string first_char_middle = "data: {\"token\":\"";
  // The prefix is 16 bytes long, so a cut at 17 or 18 splits the first character. The first line
  // takes 35 bytes, so 40 and 41 leave the blank after the second "data:" as a piece of its own.
  const std::vector<std::vector<std::string>> cuttings = {
      {kTwoEvents},
      cut(kTwoEvents, {3}),                              // inside "data: "
      cut(kTwoEvents, {first_char_middle.size() + 1}),   // inside the three bytes of 你
      cut(kTwoEvents, {first_char_middle.size() + 2, 40, 41}),
      cut(kTwoEvents, {kTwoEvents.find('\n')}),           // just before a line feed
      cut(kTwoEvents, {kTwoEvents.find('\n') + 1}),
  };
  for (const auto& pieces : cuttings) {
    const Outcome outcome = read_stream(pieces);
    EXPECT_EQ(outcome.tokens, (std::vector<std::string>{"你", "好"})) << pieces.size();
    EXPECT_EQ(outcome.final_text, "你好");
  }
  // One byte at a time.
  std::vector<std::string> bytes;
  for (const char c : kTwoEvents) bytes.emplace_back(1, c);
  EXPECT_EQ(read_stream(bytes).final_text, "你好");
}

TEST(EventStream, SkipsEverythingThatIsNotAnEventLine) {
  // An event line, once trimmed, starts with "data: " including the blank and holds an object with
  // token and done. Other lines are passed over without ending the stream. The final text comes
  // from the latest done line that carries full_text: after "one" and "two", a done line without
  // it leaves "two" in place. A byte that is not valid UTF-8 becomes the replacement character, EF
  // BF BD.
  const struct {
    const char* what;
    std::string body;
    std::vector<std::string> tokens;
    std::string final_text;
  } cases[] = {
      {"junk and comment lines",
       "event: token\n: keep-alive\n\nretry: 10\ndata: {\"token\":\"a\",\"done\":false}\n", {"a"}, ""},
      {"no blank after the colon", "data:{\"token\":\"a\",\"done\":false}\n", {}, ""},
      {"not an object", "data: [error]\ndata: {\"token\":\"b\",\"done\":false}\n", {"b"}, ""},
      {"an error line without token and done", "data: {\"error\":\"boom\"}\n", {}, ""},
      {"carriage returns and blanks", "  data: {\"token\":\"c\",\"done\":false}  \r\n", {"c"}, ""},
      {"no done line at all", "data: {\"token\":\"a\",\"done\":false}\n", {"a"}, ""},
      {"done without full_text keeps nothing",
       "data: {\"token\":\"a\",\"done\":true}\n", {"a"}, ""},
      {"a later final line wins",
       "data: {\"token\":\"\",\"done\":true,\"full_text\":\"one\"}\n"
       "data: {\"token\":\"\",\"done\":true,\"full_text\":\"two\"}\n"
       "data: {\"token\":\"\",\"done\":true}\n",
       {"", "", ""}, "two"},
      {"reading goes on after done",
       "data: {\"token\":\"x\",\"done\":true,\"full_text\":\"x\"}\ndata: {\"token\":\"y\",\"done\":false}\n",
       {"x", "y"}, "x"},
      {"a last line without a line feed",
       "data: {\"token\":\"z\",\"done\":true,\"full_text\":\"z\"}", {"z"}, "z"},
      {"invalid UTF-8 replaced", "data: {\"token\":\"\xff\",\"done\":false}\n", {"\xEF\xBF\xBD"}, ""},
  };
  for (const auto& c : cases) {
    // The body goes in as one piece, so a failure here points to the line rules and not to the
    // joining of pieces.
    const Outcome outcome = read_stream({c.body});
    EXPECT_EQ(outcome.tokens, c.tokens) << c.what;
    EXPECT_EQ(outcome.final_text, c.final_text) << c.what;
  }
}

}  // namespace
}  // namespace corvel::service
