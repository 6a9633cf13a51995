#pragma once
// The segments of a transcript made of overlapping windows (a file, the system-audio channel), in
// recording time, sorted by start, merged window by window.
// A merge touches only the end of the list, so a window costs the same at hour three as at
// minute one.
#include <cstddef>
#include <string_view>
#include <vector>

#include "service/protocol_records.h"

namespace corvel::streaming {

class Transcript {
 public:
  // The segments ending at or before `cutoff`, then `added`, sorted stably by start (existing
  // before added at equal starts), merged in place.
  // Returns how many segments at the front it left as they were.
  std::size_t merge(std::vector<service::AlignmentSegment> added, double cutoff);

  // Texts may change; times must not (the merge relies on them).
  std::vector<service::AlignmentSegment>& segments() { return segments_; }
  const std::vector<service::AlignmentSegment>& segments() const { return segments_; }

  // The text of the last segment, in order, that a merge at `cutoff` keeps and whose text is not
  // empty: where the transcript kept by that merge ends. Empty when there is none.
  std::string_view last_text_ending_by(double cutoff) const;

  // The first segment whose start is at or after `seconds`.
  std::size_t first_starting_at(double seconds) const;

 private:
  std::vector<service::AlignmentSegment> segments_;
  std::vector<double> latest_end_;  // [i]: the largest end among segments_[0..i]
};

}  // namespace corvel::streaming
