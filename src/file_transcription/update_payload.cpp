#include "file_transcription/update_payload.h"

#include <algorithm>

#include "streaming/streaming_events.h"
#include "streaming/text_joins.h"
#include "support/json.h"

namespace corvel::file_transcription {

UpdatePayload::UpdatePayload(const std::string& file_path)
    : file_path_json_(dump_json(Json(file_path))) {}

void UpdatePayload::refresh(const std::vector<service::AlignmentSegment>& segments,
                            std::size_t unchanged) {
  const std::size_t keep = std::min({unchanged, segments.size(), ends_.size()});
  const Ends kept = keep == 0 ? Ends{} : ends_[keep - 1];
  text_.resize(kept.text);
  text_json_.resize(kept.text_json);
  segments_json_.resize(kept.segments_json);
  ends_.resize(keep);
  for (std::size_t i = keep; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    // Windows and refined segments come trimmed: spaced words must not run together.
    if (streaming::needs_blank_between(text_, segment.text)) {
      text_ += ' ';
      text_json_ += ' ';
    }
    text_ += segment.text;
    const std::string quoted = dump_json(Json(segment.text));
    text_json_.append(quoted, 1, quoted.size() - 2);
    if (!segments_json_.empty()) segments_json_ += ',';
    segments_json_ += dump_json(to_json(streaming::to_transcription_segment(segment)));
    ends_.push_back({text_.size(), text_json_.size(), segments_json_.size()});
  }
}

std::string UpdatePayload::window_update() const {
  static constexpr std::string_view kText = R"({"text":")";
  static constexpr std::string_view kMiddle = R"(","isDone":false,"filePath":)";
  static constexpr std::string_view kSegments = R"(,"segments":[)";
  static constexpr std::string_view kEnd = "]}";
  std::string payload;
  payload.reserve(kText.size() + text_json_.size() + kMiddle.size() + file_path_json_.size() +
                  kSegments.size() + segments_json_.size() + kEnd.size());
  payload += kText;
  payload += text_json_;
  payload += kMiddle;
  payload += file_path_json_;
  payload += kSegments;
  payload += segments_json_;
  payload += kEnd;
  return payload;
}

}  // namespace corvel::file_transcription
