#pragma once
// Puts dictated text where the user wants it on an X11 desktop: the window in front and its
// application, bringing that window back to the front, the clipboard, and pasting with the
// synthetic keystroke the front window pastes with (Control+V, or a terminal's own keys).
//
// Application names are the class part of a window's WM_CLASS (for example "Firefox"); windows
// of this process answer kOwnAppName. Names are compared byte for byte.
//
// Threads: every operation may be called from any thread. The clipboard lives on the GTK main
// thread, so the clipboard operations hand their work to it and wait; they therefore need the
// GTK main loop running (or to be called on the main thread itself). The X operations open a
// connection of their own per call.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace corvel::text_injector {

namespace clipboard {
class Snapshot;
}

// What CLIPBOARD and PRIMARY held before a paste, being read in the background.
struct Remembered {
  std::shared_ptr<clipboard::Snapshot> clipboard, primary;
};

// What the front application is called when it is this application itself.
inline constexpr std::string_view kOwnAppName = "Corvelion";

// How long the window in front has, after the paste keystroke, to ask for the text. The previous
// content comes back once it has; when it has not, the paste did not arrive.
inline constexpr std::chrono::milliseconds kTakeWait{3000};

// Why a paste did not arrive although the keystroke was sent.
inline constexpr std::string_view kTextNotTaken =
    "The window in front did not take the pasted text; it stays on the clipboard";

// The window in front and the application it belongs to.
struct FrontWindow {
  unsigned long window = 0;         // the X window id
  std::optional<std::string> name;  // none when the window carries no WM_CLASS
  bool operator==(const FrontWindow&) const = default;
};

// While the focus moves between two windows, a window manager may name none for a moment (it
// clears _NET_ACTIVE_WINDOW at the one's focus-out before it has seen the other's focus-in); on a
// busy machine that moment lasts. A none is believed once it has lasted this long.
inline constexpr std::chrono::milliseconds kNoneLasts{500};

// The window the window manager names in _NET_ACTIVE_WINDOW, or none when there is no display or
// no active window, that is none for `none_lasts`. Never fails.
std::optional<FrontWindow> get_front_window(std::chrono::milliseconds none_lasts = kNoneLasts);

// The front window's application name, or none. Never fails.
std::optional<std::string> get_frontmost_app_name();

// Asks the window manager to activate exactly this window. True when the window is still one of
// its clients and was asked ("Re-activated app: {}"); false with a warning when it is gone;
// false without logging when there is no display or no client list.
bool activate_window(const FrontWindow& target);

// Replaces the clipboard with the text. Empty text succeeds at once without touching the
// clipboard; text holding a NUL byte is refused before the clipboard is touched.
Result<void> copy_to_clipboard(std::string_view text);

// Starts reading, in the background, what CLIPBOARD and PRIMARY offer now, for a later
// inject_via_clipboard to put back: the text forms first, then the others in the owner's order,
// each form within its own deadline and all within an overall budget, bounded by count and bytes
// (clipboard::SnapshotBounds). Returns at once.
Remembered remember_clipboard();

// Puts the text on the clipboard (and, for a terminal that pastes the PRIMARY selection such as
// xterm, on PRIMARY too) once `previous` has been read whole, presses the front window's paste
// keys through XTest and waits up to kTakeWait for the window to ask for the text. Once it has,
// both selections get back what they held before, in every form that was kept; a selection
// that offered content none of which could be kept keeps the text instead of being emptied.
// When the window never asks, the paste did not arrive: kTextNotTaken, and the text stays on the
// selections for the user. Without `previous` the selections are read now. Blocks the calling
// thread meanwhile. Empty text succeeds at once and presses nothing.
Result<void> inject_via_clipboard(std::string_view text, std::optional<Remembered> previous = std::nullopt);

// Whether synthetic keystrokes and the hotkey can work: an X display with XTest and XInput 2.
// There is no system prompt on this desktop, so `prompt` changes nothing.
bool macos_accessibility_check(bool prompt);

}  // namespace corvel::text_injector
