#pragma once
// Connects the application's handlers to the shell: app menu, tray menu and icon, window close
// requests, the second launch, and the command dispatcher.
#include "shell/shell.h"

namespace corvel::app {

struct AppState;
class Dispatcher;

// Everything referenced must live as long as the shell.
void install_handlers(shell::Shell& shell, AppState& state, Dispatcher& dispatcher);

}  // namespace corvel::app
