/*
 * Holds the options of the main and acknowledgements windows and the functions that show, hide and
 * focus them. Windows are found by label through the app handle, and no state is kept here, so
 * each call asks the shell afresh. Closing the main window only hides or minimizes it, which
 * leaves it there for show_main_window() to bring back.
 */
#include "app/windows.h"

#include <algorithm>

namespace corvel::app {

shell::WindowOptions main_window_options() {
  shell::WindowOptions options;
  options.label = kMainWindow;
  options.page = "index.html";
  options.title = "Corvelion";
  options.width = 1024;
  options.height = 768;
  options.min_size = std::pair(800, 600);
  return options;
}

namespace {

// The start of a `length` centred in the area; a length beyond the area starts where it starts.
int centred(int area_start, int area_length, int length) {
  // With an area from 1920, 1280 long, a length of 420 starts at 1920 + 430 = 2350; in an area 400
  // long the difference is negative, so max() keeps the offset at 0.
  return area_start + std::max(0, (area_length - length) / 2);
}

}  // namespace

shell::WindowOptions acknowledgements_window_options(const std::optional<shell::MonitorGeometry>& monitor) {
  shell::WindowOptions options;
  options.label = kAcknowledgementsWindow;
  options.page = "acknowledgements.html";
  options.title = "Acknowledgements";
  options.width = 420;
  options.height = 520;
  options.resizable = false;
  options.minimizable = false;
  options.maximizable = false;
  options.closable = true;
  // A work area without size would give a meaningless position, so it counts as no monitor.
  if (monitor && monitor->work_width > 0 && monitor->work_height > 0) {
    options.position = std::pair(centred(monitor->work_x, monitor->work_width, options.width),
                                 centred(monitor->work_y, monitor->work_height, options.height));
  }
  return options;
}

void toggle_main_window(shell::AppHandle& app) {
  if (!app.has_window(kMainWindow)) return;
  auto visible = app.is_window_visible(kMainWindow);
  if (visible && *visible) {
    (void)app.hide_window(kMainWindow);
    return;
  }
  show_main_window(app);
}

void show_main_window(shell::AppHandle& app) {
  if (!app.has_window(kMainWindow)) return;
  (void)app.show_window(kMainWindow);
  (void)app.focus_window(kMainWindow);
}

bool on_close_requested(shell::AppHandle& app, const std::string& label) {
  if (label != kMainWindow) return false;
  // The application keeps running for the hotkey. Without a tray to bring it back from, the window
  // stays in the desktop's window list.
  if (app.has_tray_host()) {
    (void)app.hide_window(kMainWindow);
  } else {
    (void)app.minimize_window(kMainWindow);
  }
  return true;
}

void open_acknowledgements(shell::AppHandle& app) {
  if (app.has_window(kAcknowledgementsWindow)) {
    (void)app.focus_window(kAcknowledgementsWindow);
    return;
  }
  // A failed lookup only costs the position: the window is still requested.
  Result<shell::MonitorGeometry> monitor = app.monitor_of_window(kMainWindow);
  (void)app.create_window(acknowledgements_window_options(
      monitor ? std::optional(*monitor) : std::nullopt));
}

}  // namespace corvel::app
