#pragma once
// The shell on the Linux desktop: GTK 3 and WebKitGTK 4.1. One instance per user session
// (GApplication under the configured identifier): a second launch activates the first and
// reaches the reopen handler there. All windows share one persistent web context. Pages come
// from the configured page table under corvel://localhost/, audio from a loopback media server.
// Construct and run on the thread that becomes the main thread; AppHandle methods work from any
// thread (calls that answer wait for the main thread; they fail while the loop is not running).
#include <memory>

#include "shell/shell.h"

namespace corvel::shell {

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellConfig config);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

 protected:
  void emit_impl(std::string_view event, const Json& payload) override;
  void emit_change_impl(std::uint64_t stream, std::string_view event, PayloadChange change) override;
  void end_stream_impl(std::uint64_t stream, std::string_view event) override;
  bool has_window_impl(std::string_view label) override;
  Result<void> create_window_impl(const WindowOptions& options) override;
  Result<void> show_window_impl(std::string_view label) override;
  Result<void> hide_window_impl(std::string_view label) override;
  Result<void> minimize_window_impl(std::string_view label) override;
  Result<void> focus_window_impl(std::string_view label) override;
  Result<void> close_window_impl(std::string_view label) override;
  Result<bool> is_window_visible_impl(std::string_view label) override;
  Result<void> set_window_position_impl(std::string_view label, int x, int y) override;
  Result<void> set_window_size_impl(std::string_view label, int width, int height) override;
  Result<void> set_always_on_top_impl(std::string_view label, bool on_top) override;
  Result<MonitorGeometry> monitor_under_pointer_impl() override;
  Result<MonitorGeometry> monitor_of_window_impl(std::string_view label) override;
  bool has_tray_host_impl() override;
  Result<void> open_url_impl(std::string_view url) override;
  void run_on_main_impl(std::function<void()> work) override;
  void exit_impl(int status) override;
  Result<void> install_tray_impl(const TrayOptions& options) override;
  int run_impl(std::function<Result<void>(Shell&)> setup) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvel::shell
