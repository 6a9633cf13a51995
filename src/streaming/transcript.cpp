#include "streaming/transcript.h"

#include <algorithm>

namespace corvel::streaming {

std::size_t Transcript::merge(std::vector<service::AlignmentSegment> added, double cutoff) {
  // Everything before `keep_until` ends at or before the cutoff and stays as it is.
  const auto keep_until = static_cast<std::size_t>(
      std::partition_point(latest_end_.begin(), latest_end_.end(),
                           [cutoff](double end) { return end <= cutoff; }) -
      latest_end_.begin());
  auto end = std::remove_if(segments_.begin() + static_cast<std::ptrdiff_t>(keep_until),
                            segments_.end(),
                            [cutoff](const auto& segment) { return segment.end_time > cutoff; });
  segments_.erase(end, segments_.end());
  if (added.empty()) {
    latest_end_.resize(segments_.size());
    return keep_until;
  }
  // The added segments go after every kept one that starts at or before their earliest start.
  double earliest = added.front().start_time;
  for (const auto& segment : added) earliest = std::min(earliest, segment.start_time);
  const auto insert_from = static_cast<std::size_t>(
      std::partition_point(segments_.begin(), segments_.end(),
                           [earliest](const auto& s) { return s.start_time <= earliest; }) -
      segments_.begin());
  const std::size_t sort_from = std::min(keep_until, insert_from);
  segments_.insert(segments_.end(), std::make_move_iterator(added.begin()),
                   std::make_move_iterator(added.end()));
  std::stable_sort(segments_.begin() + static_cast<std::ptrdiff_t>(sort_from), segments_.end(),
                   [](const auto& a, const auto& b) { return a.start_time < b.start_time; });
  latest_end_.resize(segments_.size());
  for (std::size_t i = sort_from; i < segments_.size(); ++i) {
    latest_end_[i] = i == 0 ? segments_[i].end_time
                            : std::max(latest_end_[i - 1], segments_[i].end_time);
  }
  return sort_from;
}

std::string_view Transcript::last_text_ending_by(double cutoff) const {
  // From the end: the segments a merge drops are the last ones but a few.
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
    if (it->end_time <= cutoff && !it->text.empty()) return it->text;
  }
  return {};
}

std::size_t Transcript::first_starting_at(double seconds) const {
  return static_cast<std::size_t>(
      std::partition_point(segments_.begin(), segments_.end(),
                           [seconds](const auto& s) { return s.start_time < seconds; }) -
      segments_.begin());
}

}  // namespace corvel::streaming
