#pragma once
// One channel's live transcript as the session stores it (its segments' texts joined with no
// separator) and as the pages get it, {text, is_final: false, duration, segments}: each update is
// sent as what changed since the last one sent, so a pass costs what its chunk changed and not
// the length of a two-hour transcript of single words. One loop's thread at a time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/protocol_records.h"
#include "shell/event_stream.h"
#include "streaming/transcript.h"

namespace corvel::streaming {

class LiveUpdates {
 public:
  struct Options {
    const char* event;
    // The speaker a segment without one is sent with (meeting mode's "local"); none: sent without.
    std::optional<std::string> unlabelled_speaker;
    // Segments are sent only while at least one of them has a speaker, else null.
    bool segments_only_with_speakers = false;
  };

  LiveUpdates(shell::AppHandle& app, Options options);

  // The local channel's pass: `chunk` (new segments after all others) appended to the stored
  // `text` and `segments`, with a blank at the seam where one is needed, in the language's script.
  // True when the text changed.
  bool append(std::string& text, std::vector<service::AlignmentSegment>& segments,
              std::vector<service::AlignmentSegment> chunk, std::string_view language);
  // The system-audio channel's window: `window_segments` merged into `transcript` at `cutoff`
  // (the window's start), and `text` brought up to it.
  void merge(std::string& text, Transcript& transcript,
             std::vector<service::AlignmentSegment> window_segments, double cutoff,
             std::string_view language);

  // The update of the stored transcript, as the change from the last update sent.
  shell::PayloadChange update(const std::string& text,
                              const std::vector<service::AlignmentSegment>& segments, float duration);
  void send(shell::PayloadChange update) { stream_.emit(std::move(update)); }

 private:
  // Makes `text` the joined texts of `segments`, of which the first `unchanged` are, text and
  // order, those of the call before (their part of `text` is not touched).
  void store(std::string& text, const std::vector<service::AlignmentSegment>& segments,
             std::size_t unchanged);

  shell::EventStream stream_;
  Options options_;
  std::vector<std::size_t> text_ends_;  // [i]: where segment i's text ends in the stored text
  std::vector<std::size_t> labelled_;   // [i]: how many of segments 0..i have a speaker
  std::size_t same_as_sent_ = 0;        // leading segments unchanged since the last update sent
  bool sent_segments_ = false;          // the last update sent carried the segments
};

}  // namespace corvel::streaming
