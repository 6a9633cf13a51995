/*
 * Probes an X display for the extensions dictation needs and words the reason when something is
 * lacking. check_dictation_input opens a connection and runs the probes in turn, passing on the
 * first failure; the single probes work on a connection their caller owns. WAYLAND_DISPLAY affects
 * only the wording and whether a missing X display stops the start.
 */
#include "x11/input_capability.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "x11/x11_connection.h"

namespace corvel::x11 {

namespace {

bool wayland_display_named() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland && *wayland;
}

}  // namespace

std::string cannot_open_display_reason() {
  if (wayland_display_named()) {
    return fmt::format("Dictation is not available in this Wayland session: it needs XWayland, and the "
                       "X display \"{}\" cannot be opened",
                       display_name());
  }
  return fmt::format("Cannot open the X display \"{}\": the hotkey needs an X11 session (DISPLAY)",
                     display_name());
}

std::optional<std::string> missing_display() {
  // The connection is a temporary, closed again as soon as the condition is decided; the Wayland
  // variable matters only when no X display answered.
  if (open_display() || wayland_display_named()) return std::nullopt;
  return fmt::format("Cannot open the X display \"{}\": Corvelion needs an X11 session (DISPLAY; "
                     "under Wayland it runs through XWayland)",
                     display_name());
}

Result<int> xinput2_opcode(Display* display) {
  int opcode = 0, event = 0, error = 0;
  // Passed in as the version this client speaks and overwritten with the server's answer, which is
  // what `major < 2` tests. The minor number is not tested, so 2.0 is enough.
  int major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success || major < 2)
    return fail(fmt::format("The X display \"{}\" has no XInput 2 extension: the hotkey needs it",
                            display_name()));
  return opcode;
}

Result<void> check_xtest(Display* display) {
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor))
    return fail(fmt::format("The X display \"{}\" has no XTest extension: pasting the text needs it",
                            display_name()));
  return success();
}

Result<void> check_dictation_input() {
  DisplayPtr display = open_display();
  if (!display) return fail(cannot_open_display_reason());
  // Only the presence of the extension counts here; the opcode itself is dropped.
  if (auto opcode = xinput2_opcode(display.get()); !opcode) return std::move(opcode).take_error();
  return check_xtest(display.get());
}

}  // namespace corvel::x11
