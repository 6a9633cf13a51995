#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <memory>

#include "permissions/permissions.h"

namespace corvel::permissions {

namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

bool has_extension(Display* display, const char* name) {
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(display, name, &opcode, &event, &error);
}

bool has_xinput2(Display* display) {
  if (!has_extension(display, "XInputExtension")) return false;
  int major = 2, minor = 0;
  return XIQueryVersion(display, &major, &minor) == Success && major >= 2;
}

}  // namespace

bool accessibility_trusted() {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return false;
  return has_extension(display.get(), "XTEST") && has_xinput2(display.get());
}

}  // namespace corvel::permissions
