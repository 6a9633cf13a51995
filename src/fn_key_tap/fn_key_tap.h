#pragma once
// The hotkey tap: one key pressed anywhere on the desktop starts and stops a dictation, and Escape
// cancels it. X11 cannot see the Fn key, so the hotkey is Right Control, reported when it is
// released without another key or button having been pressed while it was held (Right Control+C
// never counts). Escape is grabbed on the root window only while a dictation is active, so then
// it reaches no other application; otherwise it passes through.
#include <functional>

#include "fn_key_tap/fn_tap_state.h"
#include "support/result.h"

namespace corvel::fn_key_tap {

// Installs the tap on a thread of its own named "fn-key-tap" with its own X display, and returns
// as soon as that thread runs. `on_fn` is called with true and then false at each use of the
// hotkey; `on_esc` when Escape is pressed during a dictation. Both run on the tap thread and must
// return at once (start a task). Fails with "Fn key tap already installed" while a tap runs.
// A tap that cannot run (no X display, no XInput 2) is logged "Fn key event tap failed: {}" on
// its thread, which then ends and allows a later installation.
Result<void> start_fn_key_tap(std::function<void(bool)> on_fn, std::function<void()> on_esc);

}  // namespace corvel::fn_key_tap
