#pragma once
// Small Xlib helpers shared by text injection and the hotkey tap. Each caller opens a connection
// of its own and uses it from one thread.
#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel::x11 {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A connection to the display named by DISPLAY; null when there is none.
DisplayPtr open_display();

// The display name the connection would use, for messages ("" when DISPLAY is unset).
std::string display_name();

// Catches the X errors of the requests made on `display` by this thread while it lives, so that a
// vanished window or a refused grab is an answer instead of the process-wide handler's business.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to answer every request so far; the first error code, 0 when none.
  int sync();

 private:
  friend int trap_handler(Display*, XErrorEvent*);
  Display* display_;
  int error_ = 0;
  ErrorTrap* outer_;
};

// Properties of format 32, read as unsigned longs (windows, cardinals); none when the property is
// missing, has another type or the window is gone.
std::optional<std::vector<unsigned long>> read_property32(Display* display, Window window,
                                                          const char* property, Atom type);

}  // namespace corvel::x11
