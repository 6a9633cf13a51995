#pragma once
// The app menu in its Linux form (a menu bar in the main window): the own items
// "Acknowledgements..." and "Check for Updates...", and the standard items; Hide Others and Show
// All have no meaning on Linux and are left out.
#include <string>

#include "shell/shell.h"

namespace corvel::app {

struct AppState;

shell::AppMenu build_app_menu();

// Acts on "acknowledgements" and "check_for_updates"; every other id is left to the shell.
// Main thread; returns at once.
void on_menu_item(shell::AppHandle& app, AppState& state, const std::string& id);

}  // namespace corvel::app
