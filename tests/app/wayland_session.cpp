/*
 * Starts two nested servers: Xvfb, which picks a display number and reports it on its standard
 * output, then weston, which draws in a window on that display. The constructor blocks until the
 * session is usable, or sets error_ and returns early. The runtime folder ties the parts together:
 * it holds weston's socket and log, and environment() passes it on to clients.
 */
#include "app/wayland_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

namespace corvel::test {

namespace {

constexpr const char* kSocket = "wayland-corvel-test";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

WaylandSession::WaylandSession(bool xwayland) {
  ::chmod(runtime_dir_.path().c_str(), 0700);
  auto xvfb = runtime::Child::spawn("Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
  if (!xvfb) {
    error_ = "Xvfb: " + xvfb.error();
    return;
  }
  xvfb_.emplace(std::move(*xvfb));
  // Reads byte by byte up to the newline, so "99\n" ends as ":99" below. If Xvfb exits without
  // writing, the read meets end of file and the string stays empty, which is reported as a failed
  // start.
  for (char c; ::read(xvfb_->stdout_fd(), &c, 1) == 1 && c != '\n';) host_display_ += c;
  if (host_display_.empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  host_display_ = ":" + host_display_;

  const auto log = runtime_dir_.path() / "weston.log";
  runtime::ChildOptions options;
  options.environment = {{"DISPLAY", host_display_}, {"XDG_RUNTIME_DIR", runtime_dir_.path().string()}};
  options.stdout_mode = runtime::Stdio::null;
  options.stderr_mode = runtime::Stdio::null;
  std::vector<std::string> arguments{"--backend=x11-backend.so", "--use-pixman", std::string("--socket=") + kSocket,
                                     "--width=1280", "--height=800", "--log=" + log.string()};
  if (xwayland) arguments.push_back("--xwayland");
  auto weston = runtime::Child::spawn("weston", arguments, options);
  if (!weston) {
    error_ = "weston is not installed here (" + weston.error() + ")";
    return;
  }
  weston_.emplace(std::move(*weston));
  // XWayland's display is known once weston listens for its clients; without it, the compositor
  // is ready once its socket is there.
  const std::regex listening(R"(xserver listening on display (:\d+))");
  std::smatch found;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    const std::string text = read_text(log);
    if (!xwayland && std::filesystem::exists(runtime_dir_.path() / kSocket)) return;
    if (std::regex_search(text, found, listening)) {
      // The match points into `text`, which lives for this round alone, so the display is copied
      // out here.
      x_display_ = found[1];
      return;
    }
    // Ends the wait as soon as weston has exited instead of using up the 60 seconds, and puts its
    // log into the error.
    if (auto ended = weston_->try_wait(); ended.ok() && ended->has_value()) {
      error_ = "weston ended: " + (*ended)->text() + "\n" + text;
      return;
    }
  }
  error_ = "weston started no XWayland:\n" + read_text(log);
}

Environment WaylandSession::environment() const {
  // DISPLAY names XWayland, not the Xvfb underneath. Without XWayland it is present but empty.
  return {{"WAYLAND_DISPLAY", kSocket},
          {"XDG_RUNTIME_DIR", runtime_dir_.path().string()},
          {"DISPLAY", x_display_},
          {"XDG_SESSION_TYPE", "wayland"}};
}

}  // namespace corvel::test
