#pragma once
// The permissions the system needs, answered by what this desktop actually allows: there is no
// per-application privacy prompt, so each check asks whether the capability is there, and a
// request answers at once with the same check. Nothing is cached.
#include <string>
#include <string_view>

#include "support/json.h"

namespace corvel::permissions {

struct PermissionStatus {
  std::string accessibility;  // "granted" or "denied"
  std::string microphone;     // "granted" or "denied"
};

// {"accessibility", "microphone"}, in this order.
Json to_json(const PermissionStatus& status);

// "granted" when the audio server answers, otherwise "denied".
std::string check_microphone();

// Synthetic keystrokes and the hotkey need an X display with the XTest and XInput 2 extensions;
// a Wayland-only session has none and reports false.
bool accessibility_trusted();

// Whether the system's sound output can be captured: the default sink has a monitor source.
bool screen_recording_allowed();

PermissionStatus check_all_permissions();

// There are no privacy pages to open here: a known pane ("microphone", "accessibility") is
// noted in the debug log, any other is ignored.
void open_system_preferences(std::string_view pane);

}  // namespace corvel::permissions
