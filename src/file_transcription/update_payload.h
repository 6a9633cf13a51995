#pragma once
// The payload of the update sent after each window, kept serialised: the joined text of the
// transcript and its segments as JSON, with each segment's part remembered, so that a window costs
// what it changes and not the length of the transcript so far. Every update still carries the
// whole transcript.
#include <cstddef>
#include <string>
#include <vector>

#include "service/protocol_records.h"

namespace corvel::file_transcription {

class UpdatePayload {
 public:
  explicit UpdatePayload(const std::string& file_path);

  // Brings the kept parts up to `segments`, of which the first `unchanged` are, text and order,
  // those of the last refresh.
  void refresh(const std::vector<service::AlignmentSegment>& segments, std::size_t unchanged);

  // The texts of all segments in order, with a blank where two spaced texts meet.
  const std::string& text() const { return text_; }

  // {text, isDone: false, filePath, segments} as JSON text.
  std::string window_update() const;

 private:
  struct Ends {
    std::size_t text = 0;
    std::size_t text_json = 0;
    std::size_t segments_json = 0;
  };

  std::string file_path_json_;
  std::string text_;
  std::string text_json_;      // text_ escaped for a JSON string, without its quotes
  std::string segments_json_;  // the segments' objects separated by commas
  std::vector<Ends> ends_;     // one per segment: where its parts end in the kept texts
};

}  // namespace corvel::file_transcription
