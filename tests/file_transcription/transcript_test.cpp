// The in-place merge gives what the real-time merge gives, whatever the segments' shapes.
#include "file_transcription/transcript.h"

#include <gtest/gtest.h>

#include <random>

#include "streaming/remote_loop.h"

namespace corvel::file_transcription {
namespace {

service::AlignmentSegment piece(double start, double end, std::string text) {
  return {std::move(text), start, end, std::nullopt, std::nullopt};
}

TEST(Transcript, MergesLikeTheRealTimeMergeOverManyWindows) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> offset(0.0, 12.0);
  std::uniform_real_distribution<double> length(0.0, 3.0);
  std::uniform_int_distribution<int> count(0, 6);
  std::uniform_int_distribution<int> kind(0, 9);
  Transcript transcript;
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
    transcript.merge(added, start);
    ASSERT_EQ(transcript.segments(), reference) << "window " << window;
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
