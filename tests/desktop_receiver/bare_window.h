#pragma once
// A plain X window of the test's own, on a connection of its own: it answers nothing, so it stands
// for a window in front that never reads a selection, or one with no class hint at all.
#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace corvel::testing {

class BareWindow {
 public:
  // Mapped at once; with a WM_CLASS of `class_name` when one is given.
  explicit BareWindow(const std::optional<std::string>& class_name = std::nullopt);
  ~BareWindow();
  BareWindow(const BareWindow&) = delete;
  BareWindow& operator=(const BareWindow&) = delete;

  // Asks the window manager, as a pager would, to make this window the active one.
  void ask_to_activate();

  Display* display() const { return display_; }
  Window window() const { return window_; }

 private:
  Display* display_;
  Window window_;
};

}  // namespace corvel::testing
