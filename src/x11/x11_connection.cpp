#include "x11/x11_connection.h"

#include <X11/Xatom.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace corvel::x11 {

int trap_handler(Display* display, XErrorEvent* event);

namespace {

thread_local ErrorTrap* current_trap = nullptr;
std::mutex handler_mutex;
std::atomic<XErrorHandler> previous_handler{nullptr};

// GTK sets its own handler when it opens its display, possibly after ours, so ours is put back
// whenever a trap starts.
void install_trap_handler() {
  std::lock_guard lock(handler_mutex);
  XErrorHandler previous = XSetErrorHandler(trap_handler);
  if (previous != trap_handler) previous_handler.store(previous);
}

}  // namespace

// Errors on a trapped connection are kept; every other error goes to the handler that was there
// before (GTK's, which also owns the errors of its own connection).
int trap_handler(Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = current_trap; trap; trap = trap->outer_) {
    if (trap->display_ != display) continue;
    if (trap->error_ == 0) trap->error_ = event->error_code;
    return 0;
  }
  XErrorHandler previous = previous_handler.load();
  return previous ? previous(display, event) : 0;
}

DisplayPtr open_display() { return DisplayPtr(XOpenDisplay(nullptr)); }

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), outer_(current_trap) {
  install_trap_handler();
  current_trap = this;
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  current_trap = outer_;
}

int ErrorTrap::sync() {
  XSync(display_, False);
  return error_;
}

std::optional<std::vector<unsigned long>> read_property32(Display* display, Window window,
                                                          const char* property, Atom type) {
  ErrorTrap trap(display);
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(display, window, XInternAtom(display, property, False), 0,
                                  1 << 16, False, type, &actual_type, &actual_format, &count,
                                  &remaining, &data);
  std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
  if (status != Success || trap.sync() != 0 || actual_type != type || actual_format != 32 || !data)
    return std::nullopt;
  // Xlib hands format-32 items over as longs, whatever the size of long.
  auto* items = reinterpret_cast<unsigned long*>(data);
  return std::vector<unsigned long>(items, items + count);
}

}  // namespace corvel::x11
