/*
 * Describes the tray and turns its events into actions; the ids listed in tray_options() are
 * compared as text in on_tray_menu_item(), so both must change together, and an unknown id does
 * nothing.
 */
#include "app/tray.h"

#include "app/app_icon.h"
#include "app/windows.h"
#include "dictation/dictation_flow.h"
#include "runtime/task.h"

namespace corvel::app {

shell::TrayOptions tray_options() {
  return shell::TrayOptions{{{"tray_show_hide", "Show/Hide Window"},
                             {"tray_toggle_dictation", "Start Dictation"},
                             {"", ""},
                             {"tray_quit", "Quit Corvelion"}},
                            app_icon_png(),
                            "Corvelion"};
}

void on_tray_menu_item(shell::AppHandle& app, const dictation::FlowContext& dictation,
                       const std::string& id) {
  if (id == "tray_show_hide") {
    toggle_main_window(app);
  } else if (id == "tray_toggle_dictation") {
    // The task copies the context, since the reference may not last until it runs.
    runtime::spawn_pooled("tray_toggle_dictation",
                          [dictation] { dictation::toggle_dictation(dictation); });
  } else if (id == "tray_quit") {
    app.exit(0);
  }
}

void on_tray_click(shell::AppHandle& app, shell::MouseButton button, shell::ButtonState state) {
  // Acting on the press as well would toggle twice per click and leave the window as it was.
  if (button == shell::MouseButton::Left && state == shell::ButtonState::Up) {
    toggle_main_window(app);
  }
}

}  // namespace corvel::app
