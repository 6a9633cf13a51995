// The pure rules of dictation: sentences regrouped from timed segments, the overlay's place on
// its monitor, and which segments the final refinement still has to send.
#include <gtest/gtest.h>

#include "dictation/dictation_history.h"
#include "dictation/dictation_refine.h"
#include "dictation/overlay_window.h"

namespace corvel::dictation {
namespace {

using service::AlignmentSegment;

// Checks functions that need no server, database or window: inputs go in as plain values and
// results are compared with worked-out ones. Tables of named cases cover sentence merging and
// overlay geometry, and a short list of segments covers the choice of the refinement tail. seg()
// and monitor() keep those inputs short; seg() leaves the confidence unset.
AlignmentSegment seg(std::string text, double start, double end,
                     std::optional<std::string> speaker = std::nullopt) {
  return {std::move(text), start, end, std::nullopt, std::move(speaker)};
}

struct Sentence {
  std::string text;
  double start, end;
  std::optional<std::string> speaker;
};

TEST(SentenceMerge, SegmentsBecomeTrimmedSentencesWithTheirTimes) {
  const struct {
    const char* name;
    // Time is spread evenly over a segment's characters: seven characters in 0 to 7 s take 1 s
    // each, so a sentence ending at the fourth ends at 4. Texts are joined as they are, so a blank
    // between words has to come from the segments.
    std::vector<AlignmentSegment> in;
    std::vector<Sentence> out;
  } cases[] = {
      {"two sentences", {seg("Hello world.", 0, 2), seg("How are you?", 2, 4)},
       {{"Hello world.", 0, 2, {}}, {"How are you?", 2, 4, {}}}},
      {"segment borders add nothing", {seg("Hello", 0, 1), seg("world.", 1, 2)},
       {{"Helloworld.", 0, 2, {}}}},
      {"characters share the segment's time",
       {seg("\u4eca\u5929\u597d\u3002\u6211\u5f88\u597d", 0, 7)},
       {{"\u4eca\u5929\u597d\u3002", 0, 4, {}}, {"\u6211\u5f88\u597d", 4, 7, {}}}},
      {"an ideographic full stop alone is a sentence", {seg("\u3002", 3, 4)},
       {{"\u3002", 3, 4, {}}}},
      {"blank stretch between two ends is dropped; trimmed times come from the entries",
       {seg("Hi.", 0, 3), seg("   ", 3, 6), seg("!", 6, 7), seg(" Yes?", 7, 12)},
       {{"Hi.", 0, 3, {}}, {"!", 3, 7, {}}, {"Yes?", 7, 12, {}}}},
      {"a change of speaker does not split; the first speaker wins",
       {seg("ab", 0, 1, "A"), seg("cd", 1, 2, "B"), seg("ef", 2, 3, "A")},
       {{"abcdef", 0, 3, "A"}}},
      {"fullwidth marks end sentences", {seg("\u597d\uff01\u5417\uff1f", 0, 4)},
       {{"\u597d\uff01", 0, 2, {}}, {"\u5417\uff1f", 2, 4, {}}}},
      {"empty segments contribute nothing", {seg("", 0, 5), seg("A.", 5, 6)}, {{"A.", 5, 6, {}}}},
      {"nothing in, nothing out", {}, {}},
  };
  for (const auto& c : cases) {
    const auto merged = merge_segments_by_sentence(c.in);
    // Stops the test on a wrong count, since the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(merged.size(), c.out.size()) << c.name;
    for (std::size_t i = 0; i < merged.size(); ++i) {
      EXPECT_EQ(merged[i].text, c.out[i].text) << c.name;
      EXPECT_DOUBLE_EQ(merged[i].start_time, c.out[i].start) << c.name;
      EXPECT_DOUBLE_EQ(merged[i].end_time, c.out[i].end) << c.name;
      EXPECT_EQ(merged[i].speaker, c.out[i].speaker) << c.name;
      EXPECT_FALSE(merged[i].confidence.has_value()) << c.name;
    }
  }
}

TEST(RecordIds, AreLowerCaseVersionFourUuids) {
  const std::string a = new_record_id(), b = new_record_id();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // In the 8-4-4-4-12 layout index 14 holds the version digit and index 19 the variant, which is
  // 8, 9, a or b. The length is asserted first so that both indexes exist.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}

// The first four numbers are the whole monitor, the next four its work area, both in desktop
// coordinates.
shell::MonitorGeometry monitor(int x, int y, int w, int h, int wx, int wy, int ww, int wh) {
  return {x, y, w, h, wx, wy, ww, wh, 1.0};
}

// The overlay is centred across the monitor and shifted by its origin: 1920 + (1280 - 320) / 2 =
// 2400. Above the first monitor y is negative: -1080 + 845 = -235. With a work area ending at 760
// the overlay stops at 760 - 88 = 672.
TEST(OverlayPlacement, CentredBelowTheMiddleOfThePointersMonitorAndInsideItsWorkArea) {
  const struct {
    const char* name;
    shell::MonitorGeometry monitor;
    Rectangle expected;
  } cases[] = {
      {"1440 x 900 at the origin", monitor(0, 0, 1440, 900, 0, 0, 1440, 900), {560, 695, 320, 88}},
      {"a monitor right of the first", monitor(1920, 0, 1280, 1024, 1920, 0, 1280, 1024),
       {2400, 798, 320, 88}},
      {"a monitor above the first", monitor(0, -1080, 1920, 1080, 0, -1080, 1920, 1080),
       {800, -235, 320, 88}},
      {"a tall bottom panel pushes it up", monitor(0, 0, 1440, 900, 0, 0, 1440, 760),
       {560, 672, 320, 88}},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_rectangle(c.monitor), c.expected) << c.name;
}

TEST(OverlayPlacement, WithoutAMonitorTheFallbackScreenIsUsed) {
  // A failed lookup gives the same rectangle as the 1440 x 900 monitor at the origin.
  EXPECT_EQ(overlay_rectangle(placement_monitor(fail("No pointer on this display"))),
            (Rectangle{560, 695, 320, 88}));
}

TEST(OverlayPlacement, AnEnlargedOverlayIsMovedTheLeastIntoTheWorkArea) {
  // The work area spans x 0 to 1920 and y 32 to 1080, so a 340 x 280 overlay can start at 1580 and
  // 800 at most. The size is never changed. For 4000 x 4000 those limits turn negative, and the
  // top left corner wins: 0, 32.
  const auto screen = monitor(0, 0, 1920, 1080, 0, 32, 1920, 1048);
  const struct {
    const char* name;
    Rectangle in, out;
  } cases[] = {
      {"below the bottom", {800, 845, 340, 280}, {800, 800, 340, 280}},
      {"past the right edge", {1700, 100, 340, 280}, {1580, 100, 340, 280}},
      {"under the top panel", {10, 0, 340, 280}, {10, 32, 340, 280}},
      {"already inside", {100, 100, 340, 280}, {100, 100, 340, 280}},
      {"larger than the work area keeps its corner inside", {5, 5, 4000, 4000}, {0, 32, 4000, 4000}},
  };
  for (const auto& c : cases) EXPECT_EQ(inside_work_area(c.in, screen), c.out) << c.name;
}

TEST(RefinementTail, OnlySegmentsEndingAfterTheRefinedPositionAreSent) {
  // The end time decides, not the start: "b" ends exactly at 2.0 and is left out, "c" ends at 2.01
  // and is sent.
  const std::vector<AlignmentSegment> segments{seg("a", 0, 1), seg("b", 1, 2.0), seg("c", 2, 2.01)};
  const auto texts = [](const std::vector<AlignmentSegment>& list) {
    std::string joined;
    for (const auto& s : list) joined += s.text;
    return joined;
  };
  EXPECT_EQ(texts(tail_segments(segments, 2.0)), "c") << "ending exactly at the position: refined";
  EXPECT_EQ(texts(tail_segments(segments, 0.0)), "abc") << "nothing refined: everything";
  // A position past the last end yields an empty list, so nothing is left to send.
  EXPECT_EQ(texts(tail_segments(segments, 5.0)), "");
}

}  // namespace
}  // namespace corvel::dictation
