#pragma once
// The record types of the history store. Times are RFC 3339 text in UTC; durations and
// positions are seconds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::history {

inline std::string default_status() { return "completed"; }
inline std::string default_source() { return "recording"; }

// One stored timed piece of a record.
struct Segment {
  std::int64_t id = 0;  // row id; 0 in a segment handed in for storage
  std::string record_id;
  std::int32_t idx = 0;  // position in the record, from 0
  double start_time = 0;
  double end_time = 0;
  std::string text;
  std::optional<std::string> speaker;
  bool is_edited = false;
};

// A time mark on a record.
struct Pin {
  std::int64_t id = 0;
  std::string record_id;
  double time_secs = 0;
  std::optional<std::string> label;
};

// One stored transcription as a caller hands it in.
struct HistoryRecord {
  std::string id;  // lower-case hyphenated UUID text
  std::string created_at;
  std::string audio_path;
  bool audio_copied = false;  // audio_path is a copy in the audio folder
  double duration_secs = 0;
  std::string language;
  std::string model_id;
  std::string full_text;
  bool is_edited = false;
  std::optional<std::vector<float>> waveform;  // at most 200 points in 0..1
  std::string status = default_status();       // "completed" or "processing"
  std::optional<std::string> summary;
  std::optional<std::string> summary_scenario;
  std::optional<std::string> refined_text;
  std::string source = default_source();  // "recording" or "dictation"
  // The text changed after its refinement: the refined text tells of words no longer there.
  // Kept by the store alone (a caller's value is not stored); sent only when true.
  bool refined_outdated = false;
  // Why the audio has no transcript (or only part of one), in the words of the failure.
  std::optional<std::string> transcription_error;
};

// A record with its segments (by start time, then idx) and pins (by time).
struct HistoryRecordFull {
  HistoryRecord record;
  std::vector<Segment> segments;
  std::vector<Pin> pins;
};

// One row of the newest-first list.
struct HistoryRecordSummary {
  std::string id;
  std::string created_at;
  double duration_secs = 0;
  std::string language;
  std::string preview_text;  // the first 100 characters of the text
  std::string status;
  std::string source;
  std::optional<std::string> transcription_error = std::nullopt;
};

// One hit of the full-text search.
struct SearchResult {
  std::string id;
  std::string created_at;
  double duration_secs = 0;
  std::string language;
  std::string snippet;  // matches between "<mark>" and "</mark>"
};

}  // namespace corvel::history
