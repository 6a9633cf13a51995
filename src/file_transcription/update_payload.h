#pragma once
// The update sent after each window, {text, isDone: false, filePath, segments}, said as the change
// from the update before: the segments a window kept stay where they are, so a window costs what
// it changes and not the length of the transcript so far. Pages still see the whole transcript.
#include <cstddef>
#include <string>
#include <vector>

#include "service/protocol_records.h"
#include "shell/payload_change.h"

namespace corvel::file_transcription {

class UpdatePayload {
 public:
  explicit UpdatePayload(std::string file_path);

  // Brings the text up to `segments`, of which the first `unchanged` are, text and order, those
  // of the last refresh, and returns the update as the change from the last refresh's.
  shell::PayloadChange refresh(const std::vector<service::AlignmentSegment>& segments, std::size_t unchanged);

  // The texts of all segments in order, with a blank where two spaced texts meet.
  const std::string& text() const { return text_; }

 private:
  std::string file_path_;
  std::string text_;
  std::vector<std::size_t> text_ends_;  // one per segment: where its text ends in text_
};

}  // namespace corvel::file_transcription
