#pragma once
// The records the inference server answers with, read strictly: one JSON object, nothing after
// it, no key twice, every required key present with its type; unlisted keys are ignored and an
// optional key may be missing or null. A failure's text says which key is wrong.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace corvel::service {

struct HealthResponse {
  std::string status;
  bool model_loaded = false;
};

struct TranscriptionResponse {
  std::string text;
  std::string language;
  double processing_time = 0;  // seconds
};

// Times in seconds from the start of the audio file sent.
struct AlignmentSegment {
  std::string text;
  double start_time = 0;
  double end_time = 0;
  std::optional<float> confidence;
  std::optional<std::string> speaker;  // never read from the server; filled by the callers

  bool operator==(const AlignmentSegment&) const = default;
};

struct AlignmentResponse {
  std::string text;
  std::string language;
  std::vector<AlignmentSegment> segments;
  double processing_time = 0;
};

struct PrepareResponse {
  std::string wav_path;
  double duration = 0;  // seconds
  std::uint64_t sample_count = 0;
};

// One data line of the language-model streams of /process and /chat.
struct SummarizeEvent {
  std::string token;
  bool done = false;
  std::optional<std::string> full_text;
  std::optional<std::uint32_t> token_count;
  std::optional<std::uint32_t> prompt_chars;
  std::optional<double> elapsed_seconds;
  std::optional<double> tokens_per_second;
  std::optional<std::string> model_type;
  std::optional<std::string> model_path;
};

// The statistics of one chat answer, from the line that ends the generation.
struct ChatStats {
  std::optional<std::uint32_t> token_count;
  std::optional<std::uint32_t> prompt_chars;
  std::optional<double> elapsed_seconds;
  std::optional<double> tokens_per_second;
  std::optional<std::string> model_type;
  std::optional<std::string> model_path;

  bool operator==(const ChatStats&) const = default;
};

Result<HealthResponse> parse_health_response(std::string_view body);
Result<TranscriptionResponse> parse_transcription_response(std::string_view body);
Result<AlignmentResponse> parse_alignment_response(std::string_view body);
Result<PrepareResponse> parse_prepare_response(std::string_view body);
Result<SummarizeEvent> parse_summarize_event(std::string_view json_text);

ChatStats chat_stats(const SummarizeEvent& final_event);

// All five keys in field order, confidence and speaker null when absent.
Json to_json(const AlignmentSegment& segment);
// Keys text, language, segments, processing_time.
Json to_json(const AlignmentResponse& response);
// Keys tokenCount, promptChars, elapsedSeconds, tokensPerSecond, modelType, modelPath; null when
// absent.
Json to_json(const ChatStats& stats);

}  // namespace corvel::service
