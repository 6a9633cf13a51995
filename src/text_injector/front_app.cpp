// The front application through the window manager's EWMH hints: _NET_ACTIVE_WINDOW names the
// window in front, its WM_CLASS names the application, and a _NET_ACTIVE_WINDOW client message
// asks the window manager to bring that same window back.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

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

// The active window, waiting out a moment without one: after a none, the root window's property
// changes are watched (this connection is the caller's own) until one names a window.
std::optional<Window> settled_active_window(Display* display, std::chrono::milliseconds limit) {
  if (auto window = active_window(display)) return window;
  const Window root = DefaultRootWindow(display);
  const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  XSelectInput(display, root, PropertyChangeMask);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Read again after every change, and once after selecting them: one made in between is seen.
    if (auto window = active_window(display)) return window;
    for (bool changed = false; !changed;) {
      if (XPending(display) == 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        poll(&connection, 1, static_cast<int>(left.count()));
        continue;
      }
      XEvent event;
      XNextEvent(display, &event);
      changed = event.type == PropertyNotify && event.xproperty.atom == property;
    }
  }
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

std::optional<FrontWindow> get_front_window(std::chrono::milliseconds none_lasts) {
  auto display = x11::open_display();
  if (!display) return std::nullopt;
  auto window = settled_active_window(display.get(), none_lasts);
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
