#pragma once
// A finished dictation as a record of the history, stored by the core itself: the recording
// copied into the audio folder with its waveform, the segments regrouped into sentences, and
// whether the recording's end still has to be transcribed. Never fails towards its caller.
#include <optional>
#include <string>
#include <vector>

#include "service/protocol_records.h"

namespace corvel::history {
class HistoryDb;
}
namespace corvel::support {
struct Paths;
}

namespace corvel::dictation {

struct DictationRecording {
  std::string transcript;
  std::string final_text;  // after refinement
  std::vector<service::AlignmentSegment> segments;
  std::string language;  // language key
  std::string model_id;  // or "unknown"
  std::optional<std::string> audio_path;  // the temporary recording
  float transcribed_duration = 0;         // seconds
  float recorded_duration = 0;            // seconds
  // Why the transcript is empty when transcription failed; stored with the record.
  std::optional<std::string> transcription_error = std::nullopt;
};

struct SavedDictation {
  std::string record_id;
  // The stored copy of the audio, when its untranscribed end must be transcribed.
  std::optional<std::string> tail_audio_path;
  float transcribed_duration = 0;
  float recorded_duration = 0;
};

// One segment per sentence: characters spread evenly over their segment's time, sentences ended
// by . ! ? 。 ！ ？ and trimmed, blank ones dropped; the first entry's speaker; no confidence.
std::vector<service::AlignmentSegment> merge_segments_by_sentence(
    const std::vector<service::AlignmentSegment>& segments);

// A new random UUID version 4 in lower-case hexadecimal with hyphens.
std::string new_record_id();

SavedDictation save_dictation_to_history(history::HistoryDb& history, const support::Paths& paths,
                                         const DictationRecording& recording);

}  // namespace corvel::dictation
