#pragma once
// What every component sees of the desktop shell: events to all windows, windows by label, dialogs,
// URL opening, work on the main thread, and the exit. GtkShell implements it with GTK/WebKitGTK;
// HeadlessShell implements it for tests and records every event and window operation.
// All methods may be called from any thread; the implementations move GTK work to the main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace corvel::shell {

class PayloadChange;  // shell/payload_change.h, for those who emit changes

struct WindowOptions {
  std::string label;
  std::string page;  // path in the embedded page table, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  std::optional<std::pair<int, int>> position;  // logical pixels; none = the system places it
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;    // take the keyboard focus when shown; false: never, not even by a click
  bool visible = true;
};

struct MonitorGeometry {
  int x = 0, y = 0, width = 0, height = 0;                           // whole monitor
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;       // without panels
  double scale = 1.0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots; matched in both letter cases
};

struct FileDialogOptions {
  std::string title;
  bool multiple = false;
  std::vector<FileFilter> filters;  // the first one is in effect when the dialog opens
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Broadcasts an event with a JSON payload (an object, or null) to every window.
  void emit(std::string_view event, const Json& payload) { emit_impl(event, payload); }
  // One update of a stream of the event's payloads (see EventStream), said as the change from
  // the stream's update before; the stream's first update keeps nothing.
  void emit_change(std::uint64_t stream, std::string_view event, PayloadChange change);
  // The stream's producer is done: nothing of its payloads is held any more.
  void end_stream(std::uint64_t stream, std::string_view event) { end_stream_impl(stream, event); }

  bool has_window(std::string_view label) { return has_window_impl(label); }
  Result<void> create_window(const WindowOptions& options) { return create_window_impl(options); }
  Result<void> show_window(std::string_view label) { return show_window_impl(label); }
  Result<void> hide_window(std::string_view label) { return hide_window_impl(label); }
  // Iconifies the window: it stays in the desktop's window list, unlike a hidden one.
  Result<void> minimize_window(std::string_view label) { return minimize_window_impl(label); }
  Result<void> focus_window(std::string_view label) { return focus_window_impl(label); }
  Result<void> close_window(std::string_view label) { return close_window_impl(label); }
  Result<bool> is_window_visible(std::string_view label) { return is_window_visible_impl(label); }
  Result<void> set_window_position(std::string_view label, int x, int y) {
    return set_window_position_impl(label, x, y);
  }
  Result<void> set_window_size(std::string_view label, int width, int height) {
    return set_window_size_impl(label, width, height);
  }
  Result<void> set_always_on_top(std::string_view label, bool on_top) {
    return set_always_on_top_impl(label, on_top);
  }
  // The monitor under the mouse pointer.
  Result<MonitorGeometry> monitor_under_pointer() { return monitor_under_pointer_impl(); }
  // The monitor that shows most of window `label`; the primary one while it has not been shown.
  Result<MonitorGeometry> monitor_of_window(std::string_view label) { return monitor_of_window_impl(label); }

  // Whether a tray host (a StatusNotifier watcher on the session bus) shows the tray now; followed
  // as hosts come and go. False before the tray is installed.
  bool has_tray_host() { return has_tray_host_impl(); }

  // Opens an https address with the desktop's handler; other schemes are refused.
  Result<void> open_url(std::string_view url) { return open_url_impl(url); }

  // Runs `work` on the main thread and returns at once.
  void run_on_main(std::function<void()> work) { run_on_main_impl(std::move(work)); }

  // Ends the process through the event loop with this status.
  void exit(int status) { exit_impl(status); }

 protected:
  virtual void emit_impl(std::string_view event, const Json& payload) = 0;
  virtual void emit_change_impl(std::uint64_t stream, std::string_view event, PayloadChange change) = 0;
  virtual void end_stream_impl(std::uint64_t stream, std::string_view event) = 0;
  virtual bool has_window_impl(std::string_view label) = 0;
  virtual Result<void> create_window_impl(const WindowOptions& options) = 0;
  virtual Result<void> show_window_impl(std::string_view label) = 0;
  virtual Result<void> hide_window_impl(std::string_view label) = 0;
  virtual Result<void> minimize_window_impl(std::string_view label) = 0;
  virtual Result<void> focus_window_impl(std::string_view label) = 0;
  virtual Result<void> close_window_impl(std::string_view label) = 0;
  virtual Result<bool> is_window_visible_impl(std::string_view label) = 0;
  virtual Result<void> set_window_position_impl(std::string_view label, int x, int y) = 0;
  virtual Result<void> set_window_size_impl(std::string_view label, int width, int height) = 0;
  virtual Result<void> set_always_on_top_impl(std::string_view label, bool on_top) = 0;
  virtual Result<MonitorGeometry> monitor_under_pointer_impl() = 0;
  virtual Result<MonitorGeometry> monitor_of_window_impl(std::string_view label) = 0;
  virtual bool has_tray_host_impl() = 0;
  virtual Result<void> open_url_impl(std::string_view url) = 0;
  virtual void run_on_main_impl(std::function<void()> work) = 0;
  virtual void exit_impl(int status) = 0;
};

}  // namespace corvel::shell
