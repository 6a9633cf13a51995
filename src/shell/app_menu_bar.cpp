/*
 * Turns the menu description into GTK widgets: one title with a drop-down menu per submenu, and
 * one widget per entry that has a form here. Activating a widget calls back with either the
 * entry's id or its standard item; nothing is carried out here.
 */
#include "shell/app_menu_bar.h"

#include "shell/signal_connect.h"

namespace corvel::shell {
namespace {

// A key of 0 means no shortcut, and an empty label means that the item is not shown.
struct StandardLook {
  std::string label;
  guint key = 0;
  GdkModifierType modifiers = GDK_CONTROL_MASK;
};

StandardLook look_of(StandardItem item, const std::string& product) {
  switch (item) {
    case StandardItem::About: return {"About " + product};
    case StandardItem::Hide: return {"Hide " + product, GDK_KEY_h};
    case StandardItem::Quit: return {"Quit " + product, GDK_KEY_q};
    case StandardItem::Undo: return {"Undo", GDK_KEY_z};
    // Combining two flags gives a plain integer in C++, hence the cast back. Redo shares its key
    // with Undo and differs only by Shift.
    case StandardItem::Redo: return {"Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)};
    case StandardItem::Cut: return {"Cut", GDK_KEY_x};
    case StandardItem::Copy: return {"Copy", GDK_KEY_c};
    case StandardItem::Paste: return {"Paste", GDK_KEY_v};
    case StandardItem::SelectAll: return {"Select All", GDK_KEY_a};
    case StandardItem::Minimize: return {"Minimize", GDK_KEY_m};
    case StandardItem::CloseWindow: return {"Close Window", GDK_KEY_w};
    case StandardItem::HideOthers:
    case StandardItem::ShowAll: return {};
  }
  return {};
}

GtkWidget* standard_item(StandardItem item, const std::string& product, GtkAccelGroup* accelerators,
                         const MenuActions& actions) {
  const StandardLook look = look_of(item, product);
  // Null tells build_menu_bar to leave the entry out.
  if (look.label.empty()) return nullptr;
  GtkWidget* widget = gtk_menu_item_new_with_label(look.label.c_str());
  if (look.key) gtk_widget_add_accelerator(widget, "activate", accelerators, look.key, look.modifiers, GTK_ACCEL_VISIBLE);
  // The handler keeps its own copies of the callback and the item, since it runs long after
  // `actions` may be gone. An unset callback makes the click do nothing.
  connect_signal(widget, "activate", [standard = actions.standard, item] { if (standard) standard(item); });
  return widget;
}

GtkWidget* entry_widget(const MenuEntry& entry, const std::string& product, GtkAccelGroup* accelerators,
                        const MenuActions& actions) {
  switch (entry.kind) {
    case MenuEntry::Kind::Separator: return gtk_separator_menu_item_new();
    case MenuEntry::Kind::Standard: return standard_item(entry.standard, product, accelerators, actions);
    case MenuEntry::Kind::Item: {
      GtkWidget* widget = gtk_menu_item_new_with_label(entry.label.c_str());
      connect_signal(widget, "activate", [item = actions.item, id = entry.id] { if (item) item(id); });
      return widget;
    }
  }
  return nullptr;
}

}  // namespace

// The bar is returned hidden and with a floating reference, so the caller has to put it into a
// container and show it.
GtkWidget* build_menu_bar(const AppMenu& menu, const std::string& product_name, GtkAccelGroup* accelerators,
                          const MenuActions& actions) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Submenu& submenu : menu.submenus) {
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accelerators);
    for (const MenuEntry& entry : submenu.entries) {
      // Entries without a widget are skipped, but the separators around them stay.
      if (GtkWidget* widget = entry_widget(entry, product_name, accelerators, actions)) {
        gtk_menu_shell_append(GTK_MENU_SHELL(items), widget);
      }
    }
    GtkWidget* title = gtk_menu_item_new_with_label(submenu.title.c_str());
    // The submenu hangs on its title item, and only the title goes into the bar.
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
  }
  return bar;
}

}  // namespace corvel::shell
