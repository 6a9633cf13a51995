#pragma once
// The events the dictation manager sends the overlay page, and the status reply.
#include <cstdint>
#include <optional>
#include <string>

#include "support/json.h"

namespace corvel::dictation {

inline constexpr const char* kStatusEvent = "dictation-status";
inline constexpr const char* kResultEvent = "dictation-result";
inline constexpr const char* kCopyModeEvent = "dictation-copy-mode";
inline constexpr const char* kHistoryUpdatedEvent = "history-updated";

inline constexpr std::uint32_t kCountdownSecs = 3;

struct DictationStatusEvent {
  bool is_active = false;
  std::optional<std::string> target_app;
  std::optional<std::string> message;
};

struct DictationResultEvent {
  std::string text;
  std::uint32_t countdown_secs = kCountdownSecs;
  // Why the text is empty when transcription failed, shown in place of the no-speech note.
  std::optional<std::string> error;
};

struct DictationCopyModeEvent {
  std::string text;
  std::optional<std::string> target_app;
  std::optional<std::string> current_app;
  // Why the paste did not arrive, when copy mode stands in for a paste that failed.
  std::optional<std::string> error = std::nullopt;
};

// The reply of get_dictation_status.
struct DictationStatus {
  bool is_active = false;
  bool is_countdown = false;
  bool is_copy_mode = false;
  bool is_processing = false;
  std::optional<std::string> target_app;
  float duration = 0;  // seconds since the start, 0 without one
  bool has_permission = false;
  // For an overlay page that starts listening after the events went out: the live text so far,
  // and the text of the countdown or copy mode.
  std::string text;
  std::optional<std::string> pending_text;
};

// {isActive, targetApp, message}
Json to_json(const DictationStatusEvent& event);
// {text, countdownSecs}, and {error} when there is one
Json to_json(const DictationResultEvent& event);
// {text, targetApp, currentApp}, and {error} when there is one
Json to_json(const DictationCopyModeEvent& event);
// {isActive, isCountdown, isCopyMode, isProcessing, targetApp, duration, hasPermission, text,
//  pendingText}
Json to_json(const DictationStatus& status);

}  // namespace corvel::dictation
