#include "app/windows.h"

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

shell::WindowOptions acknowledgements_window_options() {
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
  (void)app.hide_window(kMainWindow);
  return true;
}

void open_acknowledgements(shell::AppHandle& app) {
  if (app.has_window(kAcknowledgementsWindow)) {
    (void)app.focus_window(kAcknowledgementsWindow);
    return;
  }
  (void)app.create_window(acknowledgements_window_options());
}

}  // namespace corvel::app
