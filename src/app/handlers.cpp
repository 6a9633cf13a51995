/*
 * Wires the shell's events to this layer's functions, capturing the shell and state by reference
 * and the dictation objects by value.
 */
#include "app/handlers.h"

#include "app/app_menu.h"
#include "app/app_state.h"
#include "app/dictation_context.h"
#include "app/dispatcher.h"
#include "app/tray.h"
#include "app/windows.h"
#include "dictation/dictation_manager.h"

namespace corvel::app {

void install_handlers(shell::Shell& shell, AppState& state, Dispatcher& dispatcher) {
  shell.set_menu_handler(
      [&shell, &state](const std::string& id) { on_menu_item(shell, state, id); });
  // The flow context is built once, here, and every tray menu choice reuses that copy.
  shell.set_tray_menu_handler(
      [&shell, dictation = make_flow_context(shell, state, dispatcher.paths(), dispatcher.settings())](
          const std::string& id) { on_tray_menu_item(shell, dictation, id); });
  shell.set_tray_click_handler([&shell](shell::MouseButton button, shell::ButtonState pressed) {
    on_tray_click(shell, button, pressed);
  });
  shell.set_close_requested_handler([&shell, dictation = state.dictation](const std::string& label) {
    // The overlay is told first, but the answer still comes from on_close_requested(), which
    // returns false for every label but the main window's.
    if (label == dictation::kOverlayLabel) dictation->overlay_close_requested(shell);
    return on_close_requested(shell, label);
  });
  shell.set_reopen_handler([&shell] { show_main_window(shell); });
  shell.set_command_handler(dispatcher.handler());
}

}  // namespace corvel::app
