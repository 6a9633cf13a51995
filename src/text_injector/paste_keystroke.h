#pragma once
// The synthetic keystroke that makes the front window paste, chosen by what that window is:
// terminals keep Control+V for the program they run and paste with keys of their own.
#include <optional>
#include <string_view>

#include "support/result.h"

namespace corvel::text_injector {

enum class PasteKeys {
  ControlV,       // ordinary windows
  ControlShiftV,  // terminals that paste the clipboard with Control+Shift+V (VTE, Konsole, kitty)
  ShiftInsert,    // terminals that paste the PRIMARY selection with Shift+Insert (xterm, urxvt)
};

// The paste keys of a window by the class of its WM_CLASS, compared without regard to case:
// Control+V for every window not known as a terminal, and for one without a class.
PasteKeys paste_keys_for(std::optional<std::string_view> window_class);

// Whether those keys paste the PRIMARY selection rather than the clipboard.
bool pastes_primary(PasteKeys keys);

// Presses and releases the keys through XTest on a connection of its own. Each key is looked up in
// the keyboard map current at the call, so any layout that has the keys works.
Result<void> press_paste_keys(PasteKeys keys);

}  // namespace corvel::text_injector
