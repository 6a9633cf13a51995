#include "text_injector/paste_keystroke.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fmt/format.h>

#include "x11/input_capability.h"
#include "x11/x11_connection.h"

namespace corvel::text_injector {

namespace {

KeyCode first_keycode(Display* display, std::initializer_list<KeySym> keysyms) {
  for (KeySym keysym : keysyms)
    if (KeyCode code = XKeysymToKeycode(display, keysym)) return code;
  return 0;
}

}  // namespace

Result<void> press_paste_keys() {
  auto display = x11::open_display();
  if (!display)
    return fail(fmt::format("Failed to open the X display \"{}\" for the paste keystroke",
                            x11::display_name()));
  if (auto xtest = x11::check_xtest(display.get()); !xtest) return xtest;
  KeyCode control = first_keycode(display.get(), {XK_Control_L, XK_Control_R});
  KeyCode v = first_keycode(display.get(), {XK_v, XK_V});
  if (!control || !v) return fail("Failed to create key event");
  x11::ErrorTrap trap(display.get());
  XTestFakeKeyEvent(display.get(), control, True, CurrentTime);
  XTestFakeKeyEvent(display.get(), v, True, CurrentTime);
  XTestFakeKeyEvent(display.get(), v, False, CurrentTime);
  XTestFakeKeyEvent(display.get(), control, False, CurrentTime);
  if (int error = trap.sync()) return fail(fmt::format("Failed to create key event (X error {})", error));
  return success();
}

}  // namespace corvel::text_injector
