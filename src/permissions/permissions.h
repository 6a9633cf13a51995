#pragma once
// The permissions the system needs, answered by what this desktop actually allows: there is no
// per-application privacy prompt, so each check asks whether the capability is there, and a
// request answers at once with the same check. Nothing is cached.
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace corvel::permissions {

struct PermissionStatus {
  std::string accessibility;  // "granted" or "denied"
  std::string microphone;     // "granted" or "denied"
  // Why dictation cannot work on this desktop, for the pages to show; none when it is granted.
  std::optional<std::string> accessibility_reason;
};

// {"accessibility", "microphone", "accessibilityReason"}, in this order (the reason null when
// there is none).
Json to_json(const PermissionStatus& status);

// "granted" when the audio server answers, otherwise "denied".
std::string check_microphone();

// Synthetic keystrokes and the hotkey need an X display with the XTest and XInput 2 extensions;
// a Wayland-only session has none and reports false.
bool accessibility_trusted();
// What is missing, in one sentence ("The X display \":1\" has no XInput 2 extension: ..."); none
// when accessibility_trusted() holds.
std::optional<std::string> accessibility_missing_reason();

// Whether the system's sound output can be captured: the default sink has a monitor source.
bool screen_recording_allowed();

PermissionStatus check_all_permissions();

// There are no privacy pages to open here: a known pane ("microphone", "accessibility") is
// noted in the debug log, any other is ignored.
void open_system_preferences(std::string_view pane);

}  // namespace corvel::permissions
