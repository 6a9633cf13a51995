#pragma once
// The shell as the application runs it, on the benchmark's own thread: the main thread's part of
// every emission (the deliveries to the listening main page, and the dispatcher's arguments WebKit
// takes, made from each) runs where GtkShell would post it, and its processor time is counted
// apart. Windows, dialogs and the rest are not there.
#include <cstddef>
#include <initializer_list>
#include <string>

#include "shell/app_handle.h"
#include "shell/event_listeners.h"

namespace corvel::bench {

// This thread's processor time in seconds: time the machine's other work takes does not count.
double thread_seconds();

class BenchShell final : public shell::AppHandle {
 public:
  // The main page listens to `events`.
  explicit BenchShell(std::initializer_list<const char*> events);
  // The size of the last delivery's payload, whole or changed.
  std::size_t last_size() const { return last_size_; }
  double main_thread_seconds() const { return main_seconds_; }

 protected:
  void emit_impl(std::string_view event, const Json& payload) override;
  void emit_change_impl(std::uint64_t stream, std::string_view event, shell::PayloadChange change) override;
  void end_stream_impl(std::uint64_t stream, std::string_view event) override;
  bool has_window_impl(std::string_view) override { return false; }
  Result<void> create_window_impl(const shell::WindowOptions&) override { return none(); }
  Result<void> show_window_impl(std::string_view) override { return none(); }
  Result<void> hide_window_impl(std::string_view) override { return none(); }
  Result<void> minimize_window_impl(std::string_view) override { return none(); }
  Result<void> focus_window_impl(std::string_view) override { return none(); }
  Result<void> close_window_impl(std::string_view) override { return none(); }
  Result<bool> is_window_visible_impl(std::string_view) override { return fail("none"); }
  Result<void> set_window_position_impl(std::string_view, int, int) override { return none(); }
  Result<void> set_window_size_impl(std::string_view, int, int) override { return none(); }
  Result<void> set_always_on_top_impl(std::string_view, bool) override { return none(); }
  Result<shell::MonitorGeometry> monitor_under_pointer_impl() override { return fail("none"); }
  Result<shell::MonitorGeometry> monitor_of_window_impl(std::string_view) override { return fail("none"); }
  bool has_tray_host_impl() override { return false; }
  Result<void> open_url_impl(std::string_view) override { return none(); }
  void run_on_main_impl(std::function<void()> work) override { work(); }
  void exit_impl(int) override {}

 private:
  static Result<void> none() { return fail("no windows in this benchmark"); }
  void dispatch(std::string_view event, const shell::Deliveries& deliveries, double started);

  shell::EventListeners listeners_;
  std::size_t last_size_ = 0;
  double main_seconds_ = 0;
};

}  // namespace corvel::bench
