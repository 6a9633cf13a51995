/*
 * Keeps a channel's joined text in step with its segments and builds each update as a kept prefix
 * plus a new tail. Both append and merge end in store, which rewrites only what follows the
 * unchanged segments; update then compares with what was last built. The arrays text_ends_ and
 * labelled_ run parallel to the segments, and same_as_sent_ links the two halves.
 */
#include "streaming/live_updates.h"

#include <algorithm>

#include "streaming/loop_support.h"
#include "streaming/streaming_events.h"
#include "streaming/text_joins.h"
#include "support/json.h"

namespace corvel::streaming {

LiveUpdates::LiveUpdates(shell::AppHandle& app, Options options)
    : stream_(app, options.event), options_(std::move(options)) {}

bool LiveUpdates::append(std::string& text, std::vector<service::AlignmentSegment>& segments,
                         std::vector<service::AlignmentSegment> chunk, std::string_view language) {
  // The seam is settled inside the chunk's own texts, because store joins them with nothing
  // between.
  separate_chunk(text, chunk);
  convert_segments_for_language(language, chunk);
  const std::size_t before = segments.size();
  const std::size_t text_before = text.size();
  segments.insert(segments.end(), std::make_move_iterator(chunk.begin()), std::make_move_iterator(chunk.end()));
  store(text, segments, before);
  // Appended texts change the transcript exactly when they are not empty.
  return text.size() != text_before;
}

void LiveUpdates::merge(std::string& text, Transcript& transcript,
                        std::vector<service::AlignmentSegment> window_segments, double cutoff,
                        std::string_view language) {
  separate_chunk(transcript.last_text_ending_by(cutoff), window_segments);
  convert_segments_for_language(language, window_segments);
  // The answer is the number of leading segments the merge left alone, which lets store keep their
  // text.
  const std::size_t unchanged = transcript.merge(std::move(window_segments), cutoff);
  store(text, transcript.segments(), unchanged);
}

void LiveUpdates::store(std::string& text, const std::vector<service::AlignmentSegment>& segments,
                        std::size_t unchanged) {
  std::size_t keep = std::min({unchanged, segments.size(), text_ends_.size()});
  // A text that is not the one this object joined starts over.
  if (keep > 0 && text_ends_[keep - 1] > text.size()) keep = 0;
  // For texts "ab" and " cd" the ends are 2 and 5; with one segment unchanged the text is cut back
  // to 2 bytes and the rest joined again.
  text.resize(keep == 0 ? 0 : text_ends_[keep - 1]);
  text_ends_.resize(keep);
  labelled_.resize(keep);
  for (std::size_t i = keep; i < segments.size(); ++i) {
    text += segments[i].text;
    text_ends_.push_back(text.size());
    // As a running count, its last entry tells whether there is a speaker at all without a walk
    // through the segments.
    labelled_.push_back((i == 0 ? 0 : labelled_[i - 1]) + (segments[i].speaker ? 1 : 0));
  }
  // Only lowered here, since several stores may come before one update; update raises it again.
  same_as_sent_ = std::min(same_as_sent_, keep);
}

shell::PayloadChange LiveUpdates::update(const std::string& text,
                                         const std::vector<service::AlignmentSegment>& segments,
                                         float duration) {
  const std::size_t keep = std::min(same_as_sent_, text_ends_.size());
  const std::size_t kept_text = keep == 0 ? 0 : text_ends_[keep - 1];
  shell::PayloadChange change;
  change.text("text", kept_text, text.substr(kept_text))
      .value("is_final", false)
      .value("duration", json_f32(duration));
  const bool with_segments = !options_.segments_only_with_speakers || options_.unlabelled_speaker ||
                             (!labelled_.empty() && labelled_.back() > 0);
  if (with_segments) {
    // After an update that carried null there is no earlier list to build on, so the items start
    // from 0.
    const std::size_t kept_items = sent_segments_ ? keep : 0;
    std::vector<std::string> items;
    items.reserve(segments.size() - kept_items);
    for (std::size_t i = kept_items; i < segments.size(); ++i) {
      TranscriptionSegmentPayload payload = to_payload(segments[i]);
      if (!payload.speaker) payload.speaker = options_.unlabelled_speaker;
      items.push_back(dump_json(to_json(payload)));
    }
    change.list("segments", kept_items, std::move(items));
  } else {
    change.value("segments", nullptr);
  }
  sent_segments_ = with_segments;
  // The next change is counted from this one, so changes must be sent in the order they were
  // built.
  same_as_sent_ = segments.size();
  return change;
}

}  // namespace corvel::streaming
