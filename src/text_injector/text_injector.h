#pragma once
// Puts dictated text where the user wants it on an X11 desktop: the name of the application in
// front, bringing an application back to the front, the clipboard, and pasting with a synthetic
// Control+V.
//
// Application names are the class part of the front window's WM_CLASS (for example "Firefox");
// windows of this process answer "Corvelion". Names are compared byte for byte.
//
// Threads: every operation may be called from any thread. The clipboard lives on the GTK main
// thread, so the clipboard operations hand their work to it and wait; they therefore need the
// GTK main loop running (or to be called on the main thread itself). The X operations open a
// connection of their own per call.
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace corvel::text_injector {

// What the front application is called when it is this application itself.
inline constexpr std::string_view kOwnAppName = "Corvelion";

// Pause after the paste keystroke before the previous clipboard content comes back, so the front
// application has read the clipboard first.
inline constexpr int kRestoreDelayMs = 500;

// The front application's name from the window manager's _NET_ACTIVE_WINDOW, or none when there
// is no display, no active window or it carries no WM_CLASS. Never fails.
std::optional<std::string> get_frontmost_app_name();

// Asks the window manager to activate the first window (in its client list) of the application
// with this name. True when one was found and asked; false with a warning when none matches;
// false without logging when there is no display or no client list.
bool activate_app_by_name(std::string_view name);

// Replaces the clipboard with the text. Empty text succeeds at once without touching the
// clipboard; text holding a NUL byte is refused before the clipboard is touched.
Result<void> copy_to_clipboard(std::string_view text);

// Puts the text on the clipboard, presses Control+V in the front application through XTest, waits
// kRestoreDelayMs and puts back what the clipboard held before: its text, or its other content
// (a picture, files) in the forms it was offered in. A clipboard that was empty is left empty.
// Blocks the calling thread for the pause. Empty text succeeds at once and presses nothing.
Result<void> inject_via_clipboard(std::string_view text);

// Whether synthetic keystrokes and the hotkey can work: an X display with XTest and XInput 2.
// There is no system prompt on this desktop, so `prompt` changes nothing.
bool macos_accessibility_check(bool prompt);

}  // namespace corvel::text_injector
