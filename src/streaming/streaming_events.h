#pragma once
// The payloads of the real-time events and the status reply, with their JSON forms (keys in
// the order the pages read them; 32-bit floats in their shortest form, absent values as null).
#include <optional>
#include <string>
#include <vector>

#include "history/transcription_segment.h"
#include "recorder/audio_level.h"
#include "service/protocol_records.h"
#include "support/json.h"

namespace corvel::streaming {

inline constexpr const char* kTranscriptionUpdateEvent = "transcription-update";
inline constexpr const char* kRemoteTranscriptionUpdateEvent = "remote-transcription-update";
inline constexpr const char* kStatusEvent = "streaming-status";
inline constexpr const char* kAudioLevelEvent = "audio-level";
inline constexpr const char* kRemoteAudioLevelEvent = "remote-audio-level";
inline constexpr const char* kDeviceSilentEvent = "recording-device-silent";
inline constexpr const char* kDictationTextEvent = "dictation-text-update";
inline constexpr const char* kTailCompleteEvent = "recording-tail-complete";
inline constexpr const char* kAudioLostEvent = "recording-audio-lost";

struct StreamingStatus {
  bool is_recording = false;
  float duration = 0;  // seconds
  std::optional<std::string> error;
};

struct TranscriptionSegmentPayload {
  std::string text;
  double start = 0;  // seconds
  double end = 0;
  std::optional<std::string> speaker;
};

struct TranscriptionUpdate {
  std::string text;
  bool is_final = false;
  float duration = 0;  // seconds of recording the update refers to
  std::optional<std::vector<TranscriptionSegmentPayload>> segments;
};

struct RecordingDeviceSilent {
  std::optional<std::string> selected_device;
  std::optional<std::string> alt_device;
  std::optional<std::string> alt_device_id;
};

// What one channel of a recording lost so far to a disk that fell behind; the file holds
// silence of that length in its place. `channel` is "microphone" or "system".
struct RecordingAudioLost {
  std::string channel;
  float seconds = 0;
};

Json to_json(const StreamingStatus& status);
Json to_json(const TranscriptionSegmentPayload& segment);
Json to_json(const TranscriptionUpdate& update);
Json to_json(const RecordingDeviceSilent& silent);
// {channel, seconds, message}: the message is what the live view shows.
Json to_json(const RecordingAudioLost& lost);
// {rms, peak, time}: the reading one to one.
Json level_json(const recorder::AudioLevel& level);
// {text, isFinal}.
Json dictation_text_json(const std::string& text, bool is_final);

// Text, times and speaker; the confidence is dropped.
TranscriptionSegmentPayload to_payload(const service::AlignmentSegment& segment);
std::vector<TranscriptionSegmentPayload> to_payloads(
    const std::vector<service::AlignmentSegment>& segments);
TranscriptionSegment to_transcription_segment(const service::AlignmentSegment& segment);

// The segments' texts joined without separator: the channel's transcript.
std::string joined_text(const std::vector<service::AlignmentSegment>& segments);

}  // namespace corvel::streaming
