/*
 * Gives every segment of a chunk a speaker by asking the tracker once per sentence, so that short
 * segments share the evidence of the whole sentence. Segments are grouped by closing punctuation,
 * the group's times are mapped to a stretch of samples by proportion, and the tracker's answer is
 * written to each segment of the group.
 */
#include "streaming/speaker_labels.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace corvel::streaming {

namespace {

bool ends_sentence(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  // The full-width marks take several bytes each, so endings are compared as strings, not single
  // characters.
  for (std::string_view mark : {".", "!", "?", "\u3002", "\uFF01", "\uFF1F"}) {
    if (text.ends_with(mark)) return true;
  }
  return false;
}

// Position by proportion, without the sample rate: in a chunk from 10 to 14 s with 64000 samples,
// 11 s is a quarter of the way and gives index 16000. Times outside the chunk are held to its
// ends.
std::size_t sample_index(double seconds, double chunk_start, double chunk_length,
                         std::size_t sample_count) {
  const double index = (seconds - chunk_start) / chunk_length * static_cast<double>(sample_count);
  // Written as a negation so that NaN also gives 0; converting NaN or a negative value to an
  // unsigned index would be undefined.
  if (!(index > 0)) return 0;
  return std::min(static_cast<std::size_t>(std::floor(index)), sample_count);
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> sentence_spans(
    const std::vector<service::AlignmentSegment>& segments) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t first = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The last segment closes its sentence even without a mark, so every segment lands in exactly
    // one span: "Hi", " there.", "Yes" gives [0,1] and [2,2].
    if (ends_sentence(segments[i].text) || i + 1 == segments.size()) {
      spans.emplace_back(first, i);
      first = i + 1;
    }
  }
  return spans;
}

std::pair<std::size_t, std::size_t> sample_range(double start, double end, double chunk_start,
                                                 double chunk_end, std::size_t sample_count) {
  const double length = chunk_end - chunk_start;
  return {sample_index(start, chunk_start, length, sample_count),
          sample_index(end, chunk_start, length, sample_count)};
}

void label_speakers(diarization::SpeakerTracker& tracker,
                    std::vector<service::AlignmentSegment>& segments,
                    std::span<const float> samples, std::uint32_t sample_rate, double chunk_start,
                    double chunk_end) {
  for (const auto& [first, last] : sentence_spans(segments)) {
    const auto [begin, end] = sample_range(segments[first].start_time, segments[last].end_time,
                                           chunk_start, chunk_end, samples.size());
    std::optional<std::string> label;
    if (begin < end) label = tracker.identify(samples.subspan(begin, end - begin), sample_rate);
    for (std::size_t i = first; i <= last; ++i) segments[i].speaker = label;
  }
}

}  // namespace corvel::streaming
