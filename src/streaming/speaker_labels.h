#pragma once
// Speaker labels for a chunk's segments: sentence by sentence, each sentence's stretch of the
// chunk's samples identified by the session's speaker tracker.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "diarization/speaker_tracker.h"
#include "service/protocol_records.h"

namespace corvel::streaming {

// [first, last] segment indexes of each sentence: a sentence ends at a segment whose text ends
// (trailing blanks aside) in . ! ? or their full-width forms, and at the last segment.
std::vector<std::pair<std::size_t, std::size_t>> sentence_spans(
    const std::vector<service::AlignmentSegment>& segments);

// The sample range [begin, end) of the chunk [chunk_start, chunk_end] (seconds) that the times
// [start, end] take in `sample_count` samples.
std::pair<std::size_t, std::size_t> sample_range(double start, double end, double chunk_start,
                                                 double chunk_end, std::size_t sample_count);

// Gives every segment its sentence's label (none for an empty range), replacing any it had.
void label_speakers(diarization::SpeakerTracker& tracker,
                    std::vector<service::AlignmentSegment>& segments,
                    std::span<const float> samples, std::uint32_t sample_rate, double chunk_start,
                    double chunk_end);

}  // namespace corvel::streaming
