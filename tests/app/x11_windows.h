#pragma once
// What a desktop user sees of the application's windows, read straight from the X server: top-level
// windows found by title and owning process, their map state and size, and the window manager's
// close request. Not thread-safe; one per test.
#include <X11/Xlib.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace corvel::test {

class X11Windows {
 public:
  // The display named (by default the one DISPLAY names); check ok().
  explicit X11Windows(const char* display_name = nullptr);
  ~X11Windows();
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;

  bool ok() const { return display_ != nullptr; }

  // The client window titled `title` whose _NET_WM_PID is `pid`, mapped or not.
  std::optional<Window> find(const std::string& title, pid_t pid);
  bool is_viewable(Window window);
  // Iconified by the window manager (WM_STATE IconicState): in the window list, not on screen.
  bool is_iconic(Window window);
  std::pair<int, int> size(Window window);
  std::optional<std::pair<int, int>> minimum_size(Window window);
  // What a click on the title bar's close button sends: WM_DELETE_WINDOW.
  void request_close(Window window);

 private:
  std::optional<Window> search(Window from, const std::string& title, pid_t pid);
  std::string title(Window window);
  std::optional<pid_t> owner(Window window);

  Display* display_ = nullptr;
};

}  // namespace corvel::test
