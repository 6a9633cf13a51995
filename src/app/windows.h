#pragma once
// The windows this layer handles itself: the main window's lifecycle (closing hides it, a second
// launch shows it) and the acknowledgements window. Main thread; every window request's failure
// is ignored, so the menus stay usable.
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace corvel::app {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kAcknowledgementsWindow = "acknowledgements";

shell::WindowOptions main_window_options();
// Centred in the work area of `monitor` when one is known (a window larger than the area starts
// at its corner); without one the desktop places it.
shell::WindowOptions acknowledgements_window_options(const std::optional<shell::MonitorGeometry>& monitor);

// Hides "main" when it is visible; otherwise (hidden, or the question failed) shows and focuses it.
void toggle_main_window(shell::AppHandle& app);

// Shows "main" and then focuses it, whether or not it is visible (a second launch).
void show_main_window(shell::AppHandle& app);

// A close request: "main" is hidden instead of closed where a tray host shows the tray, and
// minimized where none does (returns true: prevent the close); every other window takes the
// ordinary course and is destroyed.
bool on_close_requested(shell::AppHandle& app, const std::string& label);

// Focuses the acknowledgements window when one exists, otherwise builds it on the monitor the
// main window is on; at most one exists.
void open_acknowledgements(shell::AppHandle& app);

}  // namespace corvel::app
