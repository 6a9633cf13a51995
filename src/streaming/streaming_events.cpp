/*
 * Shapes the JSON payloads that the session's loops and tasks emit, and converts aligned segments
 * into the forms those payloads and the stop reply use. Key spelling varies by payload, snake case
 * in some and camel case in others; receivers look values up by these exact strings, so they
 * cannot be unified here alone.
 */
#include "streaming/streaming_events.h"

#include <fmt/format.h>

namespace corvel::streaming {

Json to_json(const StreamingStatus& status) {
  Json json = Json::object();
  json["is_recording"] = status.is_recording;
  json["duration"] = json_f32(status.duration);
  json["error"] = json_or_null(status.error);
  return json;
}

Json to_json(const TranscriptionSegmentPayload& segment) {
  Json json = Json::object();
  json["text"] = segment.text;
  json["start"] = segment.start;
  json["end"] = segment.end;
  json["speaker"] = json_or_null(segment.speaker);
  return json;
}

Json to_json(const TranscriptionUpdate& update) {
  Json json = Json::object();
  json["text"] = update.text;
  json["is_final"] = update.is_final;
  json["duration"] = json_f32(update.duration);
  // No list and an empty list stay distinct: null for the first, [] for the second.
  if (update.segments) {
    Json segments = Json::array();
    for (const auto& segment : *update.segments) segments.push_back(to_json(segment));
    json["segments"] = std::move(segments);
  } else {
    json["segments"] = nullptr;
  }
  return json;
}

// All three keys are present in every payload, null where nothing is known.
Json to_json(const RecordingDeviceSilent& silent) {
  Json json = Json::object();
  json["selectedDevice"] = json_or_null(silent.selected_device);
  json["altDevice"] = json_or_null(silent.alt_device);
  json["altDeviceId"] = json_or_null(silent.alt_device_id);
  return json;
}

Json to_json(const RecordingAudioLost& lost) {
  Json json = Json::object();
  json["channel"] = lost.channel;
  json["seconds"] = json_f32(lost.seconds);
  // Only the message rounds: a loss of 2.34 s reads "2.3 s" while the seconds field keeps its
  // precision. A channel other than "system" is described as the microphone.
  json["message"] = fmt::format(
      "Audio was lost: the disk fell behind and {:.1f} s of the {} recording are silence in the file",
      lost.seconds, lost.channel == "system" ? "system sound" : "microphone");
  return json;
}

Json level_json(const recorder::AudioLevel& level) {
  Json json = Json::object();
  json["rms"] = json_f32(level.rms);
  json["peak"] = json_f32(level.peak);
  json["time"] = json_f32(level.time);
  return json;
}

Json dictation_text_json(const std::string& text, bool is_final) {
  Json json = Json::object();
  json["text"] = text;
  json["isFinal"] = is_final;
  return json;
}

// Both segment conversions fill their result by position, and this one puts the text first while
// to_transcription_segment puts the times first. Reordering a struct's fields means changing its
// conversion too.
TranscriptionSegmentPayload to_payload(const service::AlignmentSegment& segment) {
  return {segment.text, segment.start_time, segment.end_time, segment.speaker};
}

// Order and count are kept, so index i in the result is segment i of the input.
std::vector<TranscriptionSegmentPayload> to_payloads(
    const std::vector<service::AlignmentSegment>& segments) {
  std::vector<TranscriptionSegmentPayload> payloads;
  payloads.reserve(segments.size());
  for (const auto& segment : segments) payloads.push_back(to_payload(segment));
  return payloads;
}

TranscriptionSegment to_transcription_segment(const service::AlignmentSegment& segment) {
  return {segment.start_time, segment.end_time, segment.text, segment.speaker};
}

// Nothing is put between the segments, so each must bring its own spacing: "Hello" and " world"
// join correctly, "Hello" and "world" run together. No segments give an empty string.
std::string joined_text(const std::vector<service::AlignmentSegment>& segments) {
  std::string text;
  for (const auto& segment : segments) text += segment.text;
  return text;
}

}  // namespace corvel::streaming
