#pragma once
// The plain merge of aligned segments that the in-place merges of streaming::Transcript and of
// the live updates are checked against.
#include <algorithm>
#include <vector>

#include "service/protocol_records.h"

namespace corvel::streaming {

// The existing segments ending at or before `cutoff`, then the new ones, sorted stably by start
// time (existing before new at equal starts). Inputs are not changed.
inline std::vector<service::AlignmentSegment> merge_aligned_segments(
    const std::vector<service::AlignmentSegment>& existing,
    const std::vector<service::AlignmentSegment>& added, double cutoff) {
  std::vector<service::AlignmentSegment> merged;
  for (const auto& segment : existing) {
    if (segment.end_time <= cutoff) merged.push_back(segment);
  }
  merged.insert(merged.end(), added.begin(), added.end());
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
    return a.start_time < b.start_time;
  });
  return merged;
}

}  // namespace corvel::streaming
