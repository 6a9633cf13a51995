// The in-place merge gives what the real-time merge gives, whatever the segments' shapes, and the
// update kept serialised along with it is the whole transcript's.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "file_transcription/update_payload.h"
#include "streaming/reference_merge.h"
#include "streaming/streaming_events.h"
#include "streaming/text_joins.h"
#include "streaming/transcript.h"
#include "support/json.h"

namespace corvel::file_transcription {
namespace {

using streaming::Transcript;

service::AlignmentSegment piece(double start, double end, std::string text) {
  return {std::move(text), start, end, std::nullopt, std::nullopt};
}

// The whole transcript's text, joined at once.
std::string joined(const std::vector<service::AlignmentSegment>& segments) {
  std::string text;
  for (const auto& segment : segments) text = streaming::join_with_blank_if_needed(text, segment.text);
  return text;
}

TEST(Transcript, MergesLikeTheRealTimeMergeOverManyWindows) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> offset(0.0, 12.0);
  std::uniform_real_distribution<double> length(0.0, 3.0);
  std::uniform_int_distribution<int> count(0, 6);
  std::uniform_int_distribution<int> kind(0, 9);
  Transcript transcript;
  UpdatePayload payload("/music/\"talk\" é.mp3");
  shell::HeldPayload page;  // what the shell holds and the page rebuilds from each change
  std::vector<service::AlignmentSegment> reference;
  int label = 0;
  for (int window = 0; window < 400; ++window) {
    const double start = window == 0 ? 0.0 : window * 10.0 - 2.0;
    std::vector<service::AlignmentSegment> added;
    if (kind(random) == 0) {
      added.push_back(piece(start, start + 12.0, "whole " + std::to_string(label++)));
    } else {
      for (int n = count(random); n > 0; --n) {
        const double at = start + offset(random);
        // Now and then a segment that starts before the cutoff or has no length.
        const double from = kind(random) == 1 ? at - 11.0 : at;
        added.push_back(piece(from, kind(random) == 2 ? from : from + length(random),
                              std::to_string(label++)));
      }
    }
    reference = streaming::merge_aligned_segments(reference, added, start);
    const auto before = transcript.segments();
    const std::size_t unchanged = transcript.merge(added, start);
    ASSERT_EQ(transcript.segments(), reference) << "window " << window;
    ASSERT_LE(unchanged, std::min(before.size(), reference.size()));
    ASSERT_TRUE(std::equal(before.begin(), before.begin() + unchanged, reference.begin()));

    // Texts change from some segment on, as a refinement of the window would change them.
    std::size_t changed_from = reference.size();
    if (!reference.empty() && kind(random) < 5) {
      changed_from = reference.size() - 1 - std::min<std::size_t>(reference.size() - 1, 3);
      for (std::size_t i = changed_from; i < reference.size(); ++i) {
        reference[i].text = "\"refined\"\n" + reference[i].text + " é";
        transcript.segments()[i].text = reference[i].text;
      }
    }
    page.apply(payload.refresh(transcript.segments(), std::min(unchanged, changed_from)));
    Json segments = Json::array();
    for (const auto& segment : reference) {
      segments.push_back(to_json(streaming::to_transcription_segment(segment)));
    }
    const Json expected{{"text", joined(reference)},
                        {"isDone", false},
                        {"filePath", "/music/\"talk\" é.mp3"},
                        {"segments", segments}};
    ASSERT_EQ(page.whole(), dump_json(expected)) << "window " << window;
    ASSERT_EQ(payload.text(), joined(reference));
  }
}

// Windows arrive trimmed, and a refined segment loses its leading blank: where two pieces of
// spaced text meet the transcript gets a blank, text written without blanks stays as it is.
TEST(Transcript, SpacedTextsGetABlankWhereTheyMeet) {
  const struct {
    std::vector<std::string> pieces;
    const char* text;
  } cases[] = {
      {{"Take notes.", "Good morning"}, "Take notes. Good morning"},
      {{"hello", " world", "again"}, "hello world again"},
      {{"line one\n", "line two"}, "line one\nline two"},
      {{"今天开会。", "明天见"}, "今天开会。明天见"},
      {{"会议 notes", "明天", "OK"}, "会议 notes明天OK"},
      {{"OK,", "「好的」", "then"}, "OK,「好的」then"},
      {{"", "first", ""}, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<service::AlignmentSegment> segments;
    for (const std::string& text : c.pieces) {
      segments.push_back(piece(static_cast<double>(segments.size()), segments.size() + 1.0, text));
    }
    UpdatePayload payload("/a.wav");
    shell::HeldPayload page;
    page.apply(payload.refresh(segments, 0));
    EXPECT_EQ(payload.text(), c.text);
    EXPECT_EQ(Json::parse(page.whole())["text"], c.text);
    // Refreshed one window at a time, it is the same text.
    UpdatePayload growing("/a.wav");
    for (std::size_t n = 1; n <= segments.size(); ++n) {
      growing.refresh(std::vector(segments.begin(), segments.begin() + n), n - 1);
    }
    EXPECT_EQ(growing.text(), c.text);
  }
}

TEST(Transcript, FirstStartingAt) {
  Transcript transcript;
  transcript.merge({piece(0, 1, "a"), piece(2, 3, "b"), piece(2, 4, "c"), piece(5, 6, "d")}, 0);
  EXPECT_EQ(transcript.first_starting_at(2.0), 1u);
  EXPECT_EQ(transcript.first_starting_at(2.5), 3u);
  EXPECT_EQ(transcript.first_starting_at(9.0), 4u);
}

}  // namespace
}  // namespace corvel::file_transcription
