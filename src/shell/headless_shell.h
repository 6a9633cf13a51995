#pragma once
// The shell without a desktop, for the tests of other components. It keeps window state
// (exists, visible, focused), records every emitted event and window operation, runs main-thread
// work on a loop thread of its own (or at once, when asked), and lets a test call a command as a
// page would and wait for its reply.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "shell/payload_change.h"
#include "shell/shell.h"

namespace corvel::shell {

class HeadlessShell : public Shell {
 public:
  struct Options {
    // run_on_main runs the work at once on the calling thread instead of the loop thread.
    bool synchronous_main = false;
  };
  struct EmittedEvent {
    std::string name;
    Json payload;
  };
  // One window request: "create", "show", "hide", "minimize", "focus", "close", "set_position", "set_size",
  // "set_always_on_top", "open_url"; `detail` holds the request's values (null when none).
  struct WindowOperation {
    std::string operation;
    std::string label;
    Json detail;
  };
  struct WindowState {
    WindowOptions options;  // position, size and always-on-top follow the requests
    bool visible = false;
    bool focused = false;
    bool minimized = false;  // until shown or focused again
  };

  HeadlessShell() : HeadlessShell(ShellConfig{}, Options{}) {}
  explicit HeadlessShell(ShellConfig config) : HeadlessShell(std::move(config), Options{}) {}
  HeadlessShell(ShellConfig config, Options options);
  ~HeadlessShell() override;  // ends the loop thread after the work already queued

  // Recorded so far, in order. Callable from any thread.
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events(std::string_view name) const;
  std::vector<WindowOperation> window_operations() const;
  std::optional<WindowState> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  void clear_records();  // forgets the events and operations recorded so far

  // The next event of that name that no earlier wait returned (it may have been emitted before
  // this call); none when none arrives within the timeout.
  std::optional<EmittedEvent> wait_for_event(std::string_view name, std::chrono::milliseconds timeout);

  // Delivers a command as the page in `window` would, through the command handler on the loop
  // thread, and waits for its reply. An unknown name fails with "Command {name} not found"; a
  // reply that does not come within the timeout fails with a text that says so. An answer the
  // command wrote as JSON text is read back into a value.
  Result<Json> call(std::string_view window, std::string_view name, Json arguments,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The desktop's requests, run through the installed handlers on the loop thread; each returns
  // once the handler has run.
  void request_close(std::string_view label);  // closes unless the handler prevents it
  void reopen();
  void activate_menu(std::string_view id);
  void activate_tray_menu(std::string_view id);
  void click_tray(MouseButton button, ButtonState state);

  // Waits until the work queued for the loop thread so far has run.
  void drain();

  std::optional<TrayOptions> tray() const;  // after install_tray
  // What has_tray_host answers once the tray is installed (by default a host is there).
  void set_tray_host(bool present);
  std::optional<int> exit_status() const;
  // What monitor_under_pointer and monitor_of_window answer (by default one 1920 x 1080 monitor,
  // a 32 px top panel).
  void set_monitor(const MonitorGeometry& monitor);

 protected:
  void emit_impl(std::string_view event, const Json& payload) override;
  // Records the stream's whole payload, as a page rebuilds it, through emit_impl.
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
  // Creates the main window of the configuration, runs `setup` on the loop thread, then waits
  // for exit() and returns its status.
  int run_impl(std::function<Result<void>(Shell&)> setup) override;

 private:
  void post(std::function<void()> work);
  void run_on_loop_and_wait(std::function<void()> work);
  void loop();
  void record(std::string operation, std::string_view label, Json detail = nullptr);
  WindowState* find_window(std::string_view label);  // mutex_ held
  // Under the lock: changes window `label` and records the operation, or fails when it is not there.
  Result<void> change_window(std::string_view label, std::string operation, Json detail,
                             const std::function<void(WindowState&)>& change);

  ShellConfig config_;
  Options options_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::size_t queued_total_ = 0, done_total_ = 0;
  bool stopping_ = false;
  std::vector<EmittedEvent> events_;
  std::vector<WindowOperation> operations_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::optional<TrayOptions> tray_;
  bool tray_host_ = true;
  std::optional<int> exit_status_;
  std::map<std::string, std::size_t, std::less<>> events_waited_;  // per name: how many returned
  std::map<std::pair<std::string, std::uint64_t>, HeldPayload> streams_;  // by event and stream
  MonitorGeometry monitor_{0, 0, 1920, 1080, 0, 32, 1920, 1048, 1.0};

  std::thread loop_thread_;  // last: starts after the members it uses exist
};

}  // namespace corvel::shell
