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
  // Granted in a Wayland session: what the hotkey and the paste reach there.
  std::optional<std::string> accessibility_limit;
  // Why the microphone is denied: the audio server does not answer.
  std::optional<std::string> microphone_reason;
  // The desktop's sound settings are installed, so open_system_preferences("microphone") opens them.
  bool sound_settings = false;
};

// {"accessibility", "microphone", "accessibilityReason", "accessibilityLimit", "microphoneReason",
// "soundSettings"}, in this order (a text null when there is none).
Json to_json(const PermissionStatus& status);

// "granted" when the audio server answers, otherwise "denied".
std::string check_microphone();
// "The audio server is not answering: {its error}"; none when it answers.
std::optional<std::string> microphone_missing_reason();

// Synthetic keystrokes and the hotkey need an X display with the XTest and XInput 2 extensions;
// a Wayland-only session has none and reports false.
bool accessibility_trusted();
// What is missing, in one sentence ("The X display \":1\" has no XInput 2 extension: ..."); none
// when accessibility_trusted() holds.
std::optional<std::string> accessibility_missing_reason();
// In a Wayland session (WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland) the application runs through
// XWayland, whose keys and synthetic input reach only X11 applications: says so; none elsewhere.
std::optional<std::string> wayland_session_limit();

// Whether the system's sound output can be captured: the default sink has a monitor source.
bool screen_recording_allowed();

PermissionStatus check_all_permissions();

// Whether one of the desktops' sound settings programs is on PATH.
bool sound_settings_available();

// There are no privacy pages here. "microphone" opens the desktop's sound settings where one is
// installed (and is noted in the debug log where none is); any other pane is ignored.
void open_system_preferences(std::string_view pane);

}  // namespace corvel::permissions
