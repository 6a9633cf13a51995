#pragma once
// The app menu as a menu bar of the main window. Plain items report their id; standard items
// report which one they are (GtkShell carries them out). Hide Others and Show All have no
// meaning on Linux and are left out.
#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "shell/shell.h"

namespace corvel::shell {

struct MenuActions {
  std::function<void(const std::string& id)> item;
  std::function<void(StandardItem item)> standard;
};

// A new menu bar; its shortcuts go into `accelerators`, which the window must carry.
GtkWidget* build_menu_bar(const AppMenu& menu, const std::string& product_name, GtkAccelGroup* accelerators,
                          const MenuActions& actions);

}  // namespace corvel::shell
