/*
 * Builds the menu bar as plain data and handles the application's own entries when they are
 * chosen. An entry made by item() carries an id that comes back to on_menu_item(), while
 * standard() entries carry only a StandardItem value.
 */
#include "app/app_menu.h"

#include "app/app_icon.h"
#include "app/app_state.h"
#include "app/windows.h"
#include "runtime/task.h"
#include "support/paths.h"
#include "updater/update_manager.h"

namespace corvel::app {

namespace {

using Entry = shell::MenuEntry;
using Standard = shell::StandardItem;

// The last field is value-initialized filler: Kind::Item marks the entry as one identified by its
// id.
Entry item(const char* id, const char* label) { return Entry{Entry::Kind::Item, id, label, {}}; }
Entry standard(Standard which) { return Entry{Entry::Kind::Standard, "", "", which}; }
Entry separator() { return Entry{Entry::Kind::Separator, "", "", {}}; }

shell::AboutMetadata about() {
  return shell::AboutMetadata{support::kProductName, support::kVersion,
                              "Copyright (c) quillhorn. All rights reserved.",
                              "https://quillhorn.example", app_icon_png()};
}

}  // namespace

// The ids given to item() must match the strings compared in on_menu_item(); an id unknown there
// is ignored without an error.
shell::AppMenu build_app_menu() {
  shell::Submenu application{
      support::kProductName,
      {standard(Standard::About), item("acknowledgements", "Acknowledgements..."),
       item("check_for_updates", "Check for Updates..."), separator(), standard(Standard::Hide),
       separator(), standard(Standard::Quit)}};
  shell::Submenu edit{
      "Edit",
      {standard(Standard::Undo), standard(Standard::Redo), separator(), standard(Standard::Cut),
       standard(Standard::Copy), standard(Standard::Paste), standard(Standard::SelectAll)}};
  shell::Submenu window{"Window", {standard(Standard::Minimize), standard(Standard::CloseWindow)}};
  return shell::AppMenu{{application, edit, window}, about()};
}

// Acknowledgements open directly on the calling thread, while the update check goes to a pooled
// task. That task copies the updater's shared_ptr, keeping the manager alive until it finishes,
// but holds `app` by reference, so `app` must outlive it.
void on_menu_item(shell::AppHandle& app, AppState& state, const std::string& id) {
  if (id == "acknowledgements") {
    open_acknowledgements(app);
  } else if (id == "check_for_updates") {
    // Not silent: every outcome shows through "update-status"; the result itself is dropped.
    runtime::spawn_pooled("check_for_updates", [&app, updater = state.updater] {
      (void)updater->check_for_updates(app, false);
    });
  }
}

}  // namespace corvel::app
