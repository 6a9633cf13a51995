// Post-processing of a window's segments: the context directive, and refinement through the
// stand-in's /process stream segment by segment.
#include "file_transcription/window_refinement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_transcription/job_fixture.h"

namespace corvel::file_transcription {
namespace {

using namespace testing;
using ::testing::ElementsAre;

TEST(ContextDirective, NeighboursInTheirPlacesCutToEightyCharacters) {
  EXPECT_EQ(context_directive("before", "after"), "Context — previous: 「before」 next: 「after」");
  EXPECT_EQ(context_directive("before", std::nullopt), "Context — previous: 「before」");
  EXPECT_EQ(context_directive(std::nullopt, "after"), "Context — next: 「after」");
  EXPECT_EQ(context_directive(std::nullopt, std::nullopt), std::nullopt);
  // 200 characters of three bytes each: the first 80 characters, not 80 bytes.
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "語";
  std::string eighty;
  // The expected cut is 240 of the 600 bytes. A cut at 80 bytes would end inside the 27th
  // character, as 26 of them fill 78.
  for (int i = 0; i < 80; ++i) eighty += "語";
  EXPECT_EQ(context_directive(long_text, std::nullopt), "Context — previous: 「" + eighty + "」");
}

// Takes the times first, while the segment itself starts with its text. The last two optional
// fields stay empty.
service::AlignmentSegment piece(double start, double end, const std::string& text) {
  return {text, start, end, std::nullopt, std::nullopt};
}

std::vector<std::string> texts(const std::vector<service::AlignmentSegment>& segments) {
  std::vector<std::string> out;
  for (const auto& segment : segments) out.push_back(segment.text);
  return out;
}

class Refinement : public JobFixture {
 protected:
  // Compared without regard to key order.
  std::vector<nlohmann::json> process_bodies() const {
    std::vector<nlohmann::json> bodies;
    for (const auto& request : requests("/process")) {
      // The log holds the body as a string inside its own JSON line, so it needs a second parse.
      bodies.push_back(nlohmann::json::parse(request["body"].get<std::string>()));
    }
    return bodies;
  }
};

TEST_F(Refinement, EachSegmentOfTheWindowIsRefinedWithItsNeighbours) {
  // Three answers serve five segments: the early one and the blank one send nothing, so the 500
  // falls to "second".
  start_server({{"/process", {refinement("First."), failure(500, "out of memory"),
                              refinement("Third.")}}});
  // With the window starting at 8.0, the segment at 7.95 is only 0.05 s early and still counts as
  // inside; the one at 0 does not.
  std::vector<service::AlignmentSegment> segments = {
      piece(0, 7, "kept from before"), piece(7.95, 9, "first"), piece(9, 10, "   "),
      piece(10, 12, "second"), piece(12, 14, "third")};
  // The first flag turns on refinement, the second the script conversion.
  post_process_window(segments, 8.0f, 20.0f, {true, false}, "", service());
  // The segment starting before the window (by more than 0.1 s) is left alone; whitespace is
  // never sent; a failed refinement keeps the raw text and the next one is still tried.
  EXPECT_THAT(texts(segments),
              ElementsAre("kept from before", "First.", "   ", "second", "Third."));
  const auto bodies = process_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // Segments that are not sent themselves still serve as neighbours, even the one before the
  // window and the blank one.
  EXPECT_EQ(bodies[0], (nlohmann::json{{"text", "first"}, {"mode", "refine"}, {"language", ""},
                             {"directive", "Context — previous: 「kept from before」 next: 「   」"}}));
  EXPECT_EQ(bodies[1]["directive"], "Context — previous: 「   」 next: 「third」");
  // The previous neighbour is the text as it stands, the next one still raw.
  EXPECT_EQ(bodies[2]["directive"], "Context — previous: 「second」");
}

TEST_F(Refinement, ALoneSegmentIsSentWithoutDirective) {
  start_server({{"/process", {refinement("Alone.")}}});
  std::vector<service::AlignmentSegment> segments = {piece(0, 3, "alone")};
  post_process_window(segments, 0.0f, 10.0f, {true, false}, "english", service());
  EXPECT_THAT(texts(segments), ElementsAre("Alone."));
  ASSERT_EQ(process_bodies().size(), 1u);
  // Without neighbours context_directive gives nothing, and the key is left out of the body rather
  // than sent as null or empty.
  EXPECT_FALSE(process_bodies()[0].contains("directive"));
  EXPECT_EQ(process_bodies()[0]["language"], "english");
}

TEST_F(Refinement, AnEmptyRefinementKeepsTheRawText) {
  // A stream that finishes properly but carries no full_text.
  const Json no_final_text = Json{
      {"status", 200},
      {"body", "data: {\"token\":\"\",\"done\":true}\n\n"},
      {"content_type", "text/event-stream"}};
  // Two ways to end up with nothing usable: a full text made up only of an end marker, and no full
  // text at all. Neither may wipe out the segment.
  start_server({{"/process", {refinement("<|im_end|>"), no_final_text}}});
  std::vector<service::AlignmentSegment> segments = {piece(0, 1, "said"), piece(1, 2, "this")};
  post_process_window(segments, 0.0f, 10.0f, {true, true}, "traditional_chinese", service());
  EXPECT_THAT(texts(segments), ElementsAre("said", "this"));
}

TEST_F(Refinement, TraditionalScriptAfterRefinementAndOnFailure) {
  start_server({{"/process", {refinement("简体"), failure(503, "busy")}}});
  // The first raw text differs from its answer, so "簡體" can only come from converting the refined
  // text. The second request fails, and its raw text is converted all the same.
  std::vector<service::AlignmentSegment> segments = {piece(0, 1, "一"), piece(1, 2, "体验")};
  post_process_window(segments, 0.0f, 10.0f, {true, true}, "traditional_chinese", service());
  EXPECT_THAT(texts(segments), ElementsAre("簡體", "體驗"));
}

TEST_F(Refinement, WithoutALanguageModelOnlyTheScriptIsConverted) {
  start_server(Json::object());
  // The second segment starts at 30, past the window's end at 10, so it keeps its simplified
  // characters.
  std::vector<service::AlignmentSegment> segments = {piece(0, 1, "简体"), piece(30, 31, "简体")};
  post_process_window(segments, 0.0f, 10.0f, {false, true}, "traditional_chinese", service());
  EXPECT_THAT(texts(segments), ElementsAre("簡體", "简体"));
  // With both flags off nothing is left to do; the empty log below covers this call and the one
  // before.
  post_process_window(segments, 0.0f, 10.0f, {false, false}, "english", service());
  EXPECT_TRUE(requests("/process").empty());
}

}  // namespace
}  // namespace corvel::file_transcription
