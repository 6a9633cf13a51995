/*
 * Opens an X connection, creates one window on it and maps it, setting the class hint before
 * mapping so that a window manager can read it from the start. Closing the connection destroys the
 * window.
 */
#include "desktop_receiver/bare_window.h"

#include <X11/Xutil.h>

#include <vector>

namespace corvel::testing {

BareWindow::BareWindow(const std::optional<std::string>& class_name) : display_(XOpenDisplay(nullptr)) {
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
  if (class_name) {
    // XClassHint takes pointers to writable, null-terminated text, hence the copies.
    std::vector<char> res_name{'t', 'e', 's', 't', '\0'};
    std::vector<char> res_class(class_name->begin(), class_name->end());
    res_class.push_back('\0');
    XClassHint hint{res_name.data(), res_class.data()};
    XSetClassHint(display_, window_, &hint);
  }
  XMapWindow(display_, window_);
  XSync(display_, False);
}

BareWindow::~BareWindow() { XCloseDisplay(display_); }

void BareWindow::ask_to_activate() {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_;
  event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;
  // Window managers listen on the root window with these masks; sent to the window itself, the
  // request would not reach them.
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display_, False);
}

}  // namespace corvel::testing
