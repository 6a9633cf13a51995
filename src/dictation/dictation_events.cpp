/*
 * Turns the dictation events and the status reply into JSON objects with camelCase keys. Each
 * overload only reads its argument, so a key renamed here must be renamed in whatever reads the
 * JSON too.
 */
#include "dictation/dictation_events.h"

namespace corvel::dictation {

Json to_json(const DictationStatusEvent& event) {
  return Json{{"isActive", event.is_active},
              {"targetApp", json_or_null(event.target_app)},
              {"message", json_or_null(event.message)}};
}

Json to_json(const DictationResultEvent& event) {
  Json json{{"text", event.text}, {"countdownSecs", event.countdown_secs}};
  // Added only when set, so a reader tests for the key itself. The other optional fields go
  // through json_or_null and keep their key in each object.
  if (event.error) json["error"] = *event.error;
  return json;
}

Json to_json(const DictationCopyModeEvent& event) {
  Json json{{"text", event.text},
            {"targetApp", json_or_null(event.target_app)},
            {"currentApp", json_or_null(event.current_app)}};
  if (event.error) json["error"] = *event.error;
  return json;
}

Json to_json(const DictationStatus& status) {
  return Json{{"isActive", status.is_active},
              {"isCountdown", status.is_countdown},
              {"isCopyMode", status.is_copy_mode},
              {"isProcessing", status.is_processing},
              {"targetApp", json_or_null(status.target_app)},
              {"duration", status.duration},
              {"hasPermission", status.has_permission},
              {"text", status.text},
              {"pendingText", json_or_null(status.pending_text)}};
}

}  // namespace corvel::dictation
