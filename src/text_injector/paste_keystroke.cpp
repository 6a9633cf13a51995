/*
 * Picks a paste key combination from the front window's class and sends it to the X server as
 * synthetic key events. The class is looked up in a fixed table, the result becomes a list of
 * keysyms, and these are resolved to keycodes just before they are sent. No state is kept between
 * calls, so the caller carries the chosen keys from one step to the next, and uses them to learn
 * which selection must hold the text before the keystroke.
 */
#include "text_injector/paste_keystroke.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "x11/input_capability.h"
#include "x11/x11_connection.h"

namespace corvel::text_injector {

namespace {

// The class is matched whole, not as a prefix, which is why XTerm and UXTerm each have a row.
struct Terminal {
  std::string_view window_class;
  PasteKeys keys;
};

// The terminals of Linux desktops by their WM_CLASS class, with the keys their default
// configuration pastes with.
constexpr std::array kTerminals = {
    Terminal{"Gnome-terminal", PasteKeys::ControlShiftV},
    Terminal{"Xfce4-terminal", PasteKeys::ControlShiftV},
    Terminal{"Lxterminal", PasteKeys::ControlShiftV},
    Terminal{"Mate-terminal", PasteKeys::ControlShiftV},
    Terminal{"Tilix", PasteKeys::ControlShiftV},
    Terminal{"Terminator", PasteKeys::ControlShiftV},
    Terminal{"Sakura", PasteKeys::ControlShiftV},
    Terminal{"Guake", PasteKeys::ControlShiftV},
    Terminal{"konsole", PasteKeys::ControlShiftV},
    Terminal{"Yakuake", PasteKeys::ControlShiftV},
    Terminal{"qterminal", PasteKeys::ControlShiftV},
    Terminal{"kitty", PasteKeys::ControlShiftV},
    Terminal{"Alacritty", PasteKeys::ControlShiftV},
    Terminal{"org.wezfurlong.wezterm", PasteKeys::ControlShiftV},
    Terminal{"st-256color", PasteKeys::ControlShiftV},
    Terminal{"XTerm", PasteKeys::ShiftInsert},
    Terminal{"UXTerm", PasteKeys::ShiftInsert},
    Terminal{"URxvt", PasteKeys::ShiftInsert},
};

// Strings of different length are unequal. The bytes are taken as unsigned char because
// std::tolower is undefined for negative values.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// A key by its keysym, or by a second one where the keyboard map lacks the first.
struct Key {
  KeySym keysym, otherwise;
};
constexpr Key kControl{XK_Control_L, XK_Control_R}, kShift{XK_Shift_L, XK_Shift_R},
    kV{XK_v, XK_V}, kInsert{XK_Insert, XK_Insert};

// The modifiers first, the key last.
std::vector<Key> keys_of(PasteKeys keys) {
  // ControlV leaves the switch and shares the return below it, so a value outside the enum also
  // ends as Control+V.
  switch (keys) {
    case PasteKeys::ControlShiftV: return {kControl, kShift, kV};
    case PasteKeys::ShiftInsert: return {kShift, kInsert};
    case PasteKeys::ControlV: break;
  }
  return {kControl, kV};
}

}  // namespace

PasteKeys paste_keys_for(std::optional<std::string_view> window_class) {
  if (!window_class) return PasteKeys::ControlV;
  // "xterm" matches the row "XTerm" and gives ShiftInsert; "Firefox" matches no row and falls
  // through to ControlV.
  for (const Terminal& terminal : kTerminals)
    if (same_ignoring_case(terminal.window_class, *window_class)) return terminal.keys;
  return PasteKeys::ControlV;
}

bool pastes_primary(PasteKeys keys) { return keys == PasteKeys::ShiftInsert; }

Result<void> press_paste_keys(PasteKeys keys) {
  auto display = x11::open_display();
  if (!display)
    return fail(fmt::format("Failed to open the X display \"{}\" for the paste keystroke",
                            x11::display_name()));
  if (auto xtest = x11::check_xtest(display.get()); !xtest) return xtest;
  // All keycodes are resolved before the first event is sent, so a key missing from the keyboard
  // map (keycode 0) fails the call with nothing pressed.
  std::vector<KeyCode> codes;
  for (Key key : keys_of(keys)) {
    KeyCode code = XKeysymToKeycode(display.get(), key.keysym);
    if (!code) code = XKeysymToKeycode(display.get(), key.otherwise);
    if (!code) return fail("Failed to create key event");
    codes.push_back(code);
  }
  x11::ErrorTrap trap(display.get());
  for (KeyCode code : codes) XTestFakeKeyEvent(display.get(), code, True, CurrentTime);
  // Released in reverse: Control, Shift, V go down, then V, Shift, Control come up. The modifiers
  // are thus held for the whole stroke of the last key, and none stays down afterwards.
  for (auto code = codes.rbegin(); code != codes.rend(); ++code)
    XTestFakeKeyEvent(display.get(), *code, False, CurrentTime);
  if (int error = trap.sync()) return fail(fmt::format("Failed to create key event (X error {})", error));
  return success();
}

}  // namespace corvel::text_injector
