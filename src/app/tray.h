#pragma once
// The tray icon and its menu: show/hide the main window, the dictation toggle and Quit. Its
// entries never change. Handlers run on the main thread and return at once.
#include <string>

#include "dictation/dictation_flow.h"
#include "shell/shell.h"

namespace corvel::app {

shell::TrayOptions tray_options();

void on_tray_menu_item(shell::AppHandle& app, const dictation::FlowContext& dictation,
                       const std::string& id);

// Only the release of the left button toggles the main window.
void on_tray_click(shell::AppHandle& app, shell::MouseButton button, shell::ButtonState state);

}  // namespace corvel::app
