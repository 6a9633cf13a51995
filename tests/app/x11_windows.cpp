/*
 * Queries windows with Xlib requests on one connection. A search walks the window tree from the
 * root, comparing title and process id, and the window it returns then serves the state and size
 * queries or the close request. A window may vanish between two calls, so X errors are swallowed
 * and the queries answer with an empty, false or zero value. The display must have opened before
 * they are used.
 */
#include "app/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace corvel::test {

namespace {
// Windows come and go while the tree is walked; a request about a vanished one is no failure.
int ignore_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

X11Windows::X11Windows(const char* display_name) : display_(XOpenDisplay(display_name)) {
  // The handler applies to the whole process, not just to this connection, and stays after the
  // object is gone. Xlib's default handler would end the process at the first error.
  XSetErrorHandler(ignore_errors);
}

X11Windows::~X11Windows() {
  if (display_) XCloseDisplay(display_);
}

std::string X11Windows::title(Window window) {
  Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  Atom net_wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, remaining;
  unsigned char* data = nullptr;
  std::string text;
  // The length counts 32-bit units, so at most 4096 bytes of title are read. A missing property
  // still returns Success, with null data, hence both tests.
  if (XGetWindowProperty(display_, window, net_wm_name, 0, 1024, False, utf8, &type, &format,
                         &count, &remaining, &data) == Success &&
      data) {
    text.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return text;
}

std::optional<pid_t> X11Windows::owner(Window window) {
  Atom net_wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, remaining;
  unsigned char* data = nullptr;
  std::optional<pid_t> pid;
  if (XGetWindowProperty(display_, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &remaining, &data) == Success &&
      data) {
    // Xlib hands 32-bit property items back as C longs, 8 bytes each on 64-bit Linux, so the value
    // is read through unsigned long. The count is zero when the property has a type other than
    // CARDINAL.
    if (count == 1) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

std::optional<Window> X11Windows::search(Window from, const std::string& wanted, pid_t pid) {
  // A window without _NET_WM_PID yields an empty optional, which does not equal any pid, so the
  // title alone cannot match.
  if (title(from) == wanted && owner(from) == pid) return from;
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, from, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  // Goes depth first and stops at the first match. Window managers often put client windows inside
  // frames of their own, so the root's direct children would not be enough.
  for (unsigned int i = 0; i < count && !found; ++i) found = search(children[i], wanted, pid);
  if (children) XFree(children);
  return found;
}

std::optional<Window> X11Windows::find(const std::string& wanted, pid_t pid) {
  return search(DefaultRootWindow(display_), wanted, pid);
}

bool X11Windows::is_viewable(Window window) {
  XWindowAttributes attributes;
  // IsViewable also requires mapped ancestors: a mapped window inside an unmapped frame gives
  // false.
  return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
}

bool X11Windows::is_iconic(Window window) {
  Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  Atom type;
  int format;
  unsigned long count, remaining;
  unsigned char* data = nullptr;
  bool iconic = false;
  if (XGetWindowProperty(display_, window, wm_state, 0, 2, False, wm_state, &type, &format, &count,
                         &remaining, &data) == Success &&
      data) {
    // WM_STATE holds the state followed by the icon window, so the first item decides.
    iconic = count >= 1 && *reinterpret_cast<long*>(data) == IconicState;
    XFree(data);
  }
  return iconic;
}

std::pair<int, int> X11Windows::size(Window window) {
  // Zeroed first because the call's result is not checked: a vanished window gives {0, 0}.
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, window, &attributes);
  return {attributes.width, attributes.height};
}

std::optional<std::pair<int, int>> X11Windows::minimum_size(Window window) {
  XSizeHints hints{};
  long supplied = 0;
  // Hints can exist without a minimum size; the flag tells whether min_width and min_height mean
  // anything.
  if (!XGetWMNormalHints(display_, window, &hints, &supplied) || !(hints.flags & PMinSize)) {
    return std::nullopt;
  }
  return std::pair(hints.min_width, hints.min_height);
}

void X11Windows::request_close(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  // The flush is needed because no later request here would push it out.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

}  // namespace corvel::test
