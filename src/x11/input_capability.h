#pragma once
// What the hotkey and the paste keystroke need of the X server, and why they cannot work when it
// lacks it. The texts are the ones the log and the setup and settings pages show.
#include <X11/Xlib.h>

#include <optional>
#include <string>

#include "support/result.h"

namespace corvel::x11 {

// "Cannot open the X display ..." for a display that does not answer (or none is named); in a
// Wayland session without XWayland, that dictation is not available there.
std::string cannot_open_display_reason();

// Why the application cannot start on this desktop (one line), or none when an X display answers
// or a Wayland display is named (the windows then open there, without dictation).
std::optional<std::string> missing_display();

// The XInput 2 opcode of the display, or why the hotkey cannot listen there.
Result<int> xinput2_opcode(Display* display);

// Success when the display has XTest, which the paste keystroke needs.
Result<void> check_xtest(Display* display);

// Opens a connection of its own and checks both extensions: success when dictation can work.
Result<void> check_dictation_input();

}  // namespace corvel::x11
