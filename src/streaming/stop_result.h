#pragma once
// What a stop returns to its caller, and the reply of the stop_streaming command built from it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/protocol_records.h"
#include "support/json.h"

namespace corvel::streaming {

struct StopRecordingResult {
  std::string text;
  std::string transcription_error;  // the last failure to transcribe the microphone; empty when none
  std::vector<service::AlignmentSegment> segments;
  std::optional<std::filesystem::path> audio_path;
  float duration = 0;              // seconds recorded, fixed by the stop: the microphone file's length
  float transcribed_duration = 0;  // seconds the local loop transcribed
  std::string remote_text;
  std::vector<service::AlignmentSegment> remote_segments;
  std::optional<std::filesystem::path> remote_audio_path;
  float remote_duration = 0;
  float remote_transcribed_duration = 0;
  std::string refined_text;
  double refined_until = 0;  // seconds of recording refined_text covers
};

// StopStreamingResult: {text, segments, audioPath, duration, transcribedDuration, remoteText,
// remoteSegments, remoteAudioPath, remoteTranscribedDuration}; empty segment lists as null. An
// empty text that a failure left empty (not silence) also carries `error`, the failure's text.
Json stop_streaming_json(const StopRecordingResult& result);

}  // namespace corvel::streaming
