// The front application through the window manager's EWMH hints: _NET_ACTIVE_WINDOW names the
// window in front, its WM_CLASS names the application, and a _NET_ACTIVE_WINDOW client message
// asks the window manager to bring that same window back.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include "support/log.h"
#include "support/utf8.h"
#include "text_injector/text_injector.h"
#include "x11/x11_connection.h"

namespace corvel::text_injector {

namespace {

constexpr long kSourcePager = 2;  // the request comes from the user's direct choice

bool belongs_to_this_process(Display* display, Window window) {
  auto pid = x11::read_property32(display, window, "_NET_WM_PID", XA_CARDINAL);
  return pid && !pid->empty() && static_cast<pid_t>(pid->front()) == getpid();
}

// The application name of a window: "Corvelion" for our own windows, otherwise the class part of
// WM_CLASS; none when the window has no class or is gone.
std::optional<std::string> application_name(Display* display, Window window) {
  if (belongs_to_this_process(display, window)) return std::string(kOwnAppName);
  x11::ErrorTrap trap(display);
  XClassHint hint{};
  Status found = XGetClassHint(display, window, &hint);
  bool failed = trap.sync() != 0;
  std::optional<std::string> name;
  if (found && !failed && hint.res_class) name = utf8::sanitize(hint.res_class);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return name;
}

std::optional<Window> active_window(Display* display) {
  auto active =
      x11::read_property32(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active || active->empty() || active->front() == None) return std::nullopt;
  return static_cast<Window>(active->front());
}

void request_activation(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = kSourcePager;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display, False);
}

}  // namespace

std::optional<FrontWindow> get_front_window() {
  auto display = x11::open_display();
  if (!display) return std::nullopt;
  auto window = active_window(display.get());
  if (!window) return std::nullopt;
  return FrontWindow{*window, application_name(display.get(), *window)};
}

std::optional<std::string> get_frontmost_app_name() {
  auto front = get_front_window();
  return front ? front->name : std::nullopt;
}

bool activate_window(const FrontWindow& target) {
  auto display = x11::open_display();
  if (!display) return false;
  auto clients = x11::read_property32(display.get(), DefaultRootWindow(display.get()),
                                      "_NET_CLIENT_LIST", XA_WINDOW);
  if (!clients) return false;
  const std::string name = target.name.value_or("None");
  for (unsigned long client : *clients) {
    if (client != target.window) continue;
    request_activation(display.get(), static_cast<Window>(client));
    log::info(log::target::kTextInjector, "Re-activated app: {}", name);
    return true;
  }
  log::warn(log::target::kTextInjector, "Could not find app to re-activate: {}", name);
  return false;
}

}  // namespace corvel::text_injector
