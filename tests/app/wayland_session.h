#pragma once
// A Wayland session as Debian's default desktop has it, with XWayland (or, asked so, without): the
// weston compositor in a window of a private Xvfb (whose keyboard stands in for the user's).
// ok() is false, with error() saying why, where weston cannot run here.
#include <filesystem>
#include <optional>
#include <string>

#include "app/app_process.h"
#include "runtime/child.h"
#include "support/temp_folder.h"

namespace corvel::test {

class WaylandSession {
 public:
  explicit WaylandSession(bool xwayland = true);
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // XWayland's display, e.g. ":2", where X11 clients of the session live; empty without it.
  const std::string& x_display() const { return x_display_; }
  // What a program started in the session finds: WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DISPLAY (XWayland)
  // and XDG_SESSION_TYPE=wayland.
  Environment environment() const;

 private:
  TempFolder runtime_dir_;  // the compositor's socket, 0700 as weston demands
  std::optional<runtime::Child> xvfb_;
  std::optional<runtime::Child> weston_;  // last: ends before the server it draws on
  std::string host_display_;
  std::string x_display_;
  std::string error_;
};

}  // namespace corvel::test
