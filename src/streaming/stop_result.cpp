/*
 * Builds the stop command's reply from a stop's result. Missing paths and empty segment lists
 * become null, while texts stay strings even when empty.
 */
#include "streaming/stop_result.h"

#include "streaming/streaming_events.h"
#include "support/utf8.h"

namespace corvel::streaming {

namespace {

Json segments_or_null(const std::vector<service::AlignmentSegment>& segments) {
  if (segments.empty()) return nullptr;
  Json array = Json::array();
  for (const auto& segment : segments) array.push_back(to_json(to_transcription_segment(segment)));
  return array;
}

// A file name need not be valid UTF-8, which JSON text must be, so the path is sanitised first.
Json path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? Json(utf8::sanitize(path->string())) : Json(nullptr);
}

}  // namespace

Json stop_streaming_json(const StopRecordingResult& result) {
  Json json = Json::object();
  json["text"] = result.text;
  json["segments"] = segments_or_null(result.segments);
  json["audioPath"] = path_or_null(result.audio_path);
  json["duration"] = json_f32(result.duration);
  json["transcribedDuration"] = json_f32(result.transcribed_duration);
  json["remoteText"] = result.remote_text;
  json["remoteSegments"] = segments_or_null(result.remote_segments);
  json["remoteAudioPath"] = path_or_null(result.remote_audio_path);
  json["remoteTranscribedDuration"] = json_f32(result.remote_transcribed_duration);
  // The key is absent, not null, when there is nothing to report. A failure after some microphone
  // text was gained is left out, and the remote text plays no part.
  if (result.text.empty() && !result.transcription_error.empty()) json["error"] = result.transcription_error;
  return json;
}

}  // namespace corvel::streaming
