#include "file_transcription/update_payload.h"

#include <algorithm>

#include "streaming/streaming_events.h"
#include "streaming/text_joins.h"
#include "support/json.h"

namespace corvel::file_transcription {

UpdatePayload::UpdatePayload(std::string file_path) : file_path_(std::move(file_path)) {}

shell::PayloadChange UpdatePayload::refresh(const std::vector<service::AlignmentSegment>& segments,
                                            std::size_t unchanged) {
  // `unchanged` is capped by both lists, since a segment can be kept only if it is still there and
  // its end was recorded by an earlier refresh.
  const std::size_t keep = std::min({unchanged, segments.size(), text_ends_.size()});
  // Ends are byte offsets. With "Hello" and "world" the text is "Hello world" and the ends are 5
  // and 11; keeping one segment cuts at 5. The blank belongs to the later segment's part, so it
  // goes too and is decided anew.
  const std::size_t kept_text = keep == 0 ? 0 : text_ends_[keep - 1];
  text_.resize(kept_text);
  text_ends_.resize(keep);
  std::vector<std::string> items;
  items.reserve(segments.size() - keep);
  for (std::size_t i = keep; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    // Windows and refined segments come trimmed: spaced words must not run together.
    if (streaming::needs_blank_between(text_, segment.text)) text_ += ' ';
    text_ += segment.text;
    text_ends_.push_back(text_.size());
    items.push_back(dump_json(to_json(streaming::to_transcription_segment(segment))));
  }
  shell::PayloadChange change;
  // The text and the segment list are cut at the same segment, so a receiver that applies both
  // stays consistent.
  change.text("text", kept_text, text_.substr(kept_text))
      .value("isDone", false)
      .value("filePath", file_path_)
      .list("segments", keep, std::move(items));
  return change;
}

}  // namespace corvel::file_transcription
