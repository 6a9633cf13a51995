// The desktop side of a real GtkShell: close requests, the menu bar, the tray and the monitor.
#include "shell/gtk_shell.h"

#include <unistd.h>

#include <gtk/gtk.h>

#include <gtest/gtest.h>

namespace corvel::shell::testing {
PageTable gui_pages();
}

namespace corvel::shell {
namespace {

GtkWindow* toplevel_titled(const char* title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item; item = item->next) {
    const char* window_title = gtk_window_get_title(GTK_WINDOW(item->data));
    if (window_title && std::string(window_title) == title) found = GTK_WINDOW(item->data);
  }
  g_list_free(windows);
  return found;
}

GtkMenuItem* menu_item_labelled(GtkWidget* root, const std::string& label) {
  if (GTK_IS_MENU_ITEM(root)) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(root));
    if (text && label == text) return GTK_MENU_ITEM(root);
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(root))) return menu_item_labelled(submenu, label);
    return nullptr;
  }
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkMenuItem* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) {
    found = menu_item_labelled(GTK_WIDGET(child->data), label);
  }
  g_list_free(children);
  return found;
}

// Delivers the window manager's close request at once (gtk_window_close would queue it).
void request_close(GtkWindow* window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

ShellConfig desktop_config() {
  ShellConfig config;
  config.product_name = "Corvelion Test";
  config.identifier = "app.quillhorn.corveltest.desktop" + std::to_string(getpid());
  config.main_window.label = "main";
  config.main_window.page = "plain.html";
  config.main_window.title = "main";
  config.pages = testing::gui_pages();
  config.app_menu.submenus = {
      {"Corvelion Test",
       {{MenuEntry::Kind::Item, "acknowledgements", "Acknowledgements..."},
        {MenuEntry::Kind::Standard, "", "", StandardItem::HideOthers},
        {MenuEntry::Kind::Standard, "", "", StandardItem::Quit}}},
      {"Edit", {{MenuEntry::Kind::Standard, "", "", StandardItem::Copy}}},
  };
  return config;
}

TEST(DesktopShell, CloseRequestsMenuItemsTrayAndMonitor) {
  GtkShell shell(desktop_config());
  std::vector<std::string> closes, menu_ids;
  shell.set_close_requested_handler([&](const std::string& label) {
    closes.push_back(label);
    if (label != "main") return false;
    (void)shell.hide_window(label);
    return true;
  });
  shell.set_menu_handler([&](const std::string& id) { menu_ids.push_back(id); });

  bool main_kept_hidden = false, acknowledgements_gone = false, hide_others_left_out = false;
  Result<void> bad_icon = success(), no_host_tray = fail("not run");
  Result<MonitorGeometry> monitor = fail("not run");
  const int status = shell.run([&](Shell& running) -> Result<void> {
    request_close(toplevel_titled("main"));
    main_kept_hidden = running.has_window("main") && !*running.is_window_visible("main");

    WindowOptions acknowledgements;
    acknowledgements.label = "acknowledgements";
    acknowledgements.page = "plain.html";
    acknowledgements.title = "Acknowledgements";
    acknowledgements.width = 420;
    acknowledgements.height = 520;
    acknowledgements.resizable = false;
    if (Result<void> created = running.create_window(acknowledgements); !created) return created;
    request_close(toplevel_titled("Acknowledgements"));
    acknowledgements_gone = !running.has_window("acknowledgements");

    bad_icon = running.install_tray({{{"tray_quit", "Quit"}}, {1, 2, 3}, "Corvelion"});
    no_host_tray = running.install_tray({{{"tray_show_hide", "Show/Hide Window"}, {"", ""}, {"tray_quit", "Quit"}}, {}, "Corvelion"});
    monitor = running.monitor_under_pointer();

    GtkWidget* main = GTK_WIDGET(toplevel_titled("main"));
    hide_others_left_out = menu_item_labelled(main, "Hide Others") == nullptr;
    gtk_menu_item_activate(menu_item_labelled(main, "Acknowledgements..."));
    gtk_menu_item_activate(menu_item_labelled(main, "Quit Corvelion Test"));  // ends the run
    return success();
  });

  EXPECT_EQ(status, 0);
  EXPECT_EQ(closes, (std::vector<std::string>{"main", "acknowledgements"}));
  EXPECT_TRUE(main_kept_hidden);
  EXPECT_TRUE(acknowledgements_gone);
  EXPECT_EQ(menu_ids, std::vector<std::string>{"acknowledgements"});
  EXPECT_TRUE(hide_others_left_out);
  ASSERT_FALSE(bad_icon.ok());
  EXPECT_TRUE(bad_icon.error().starts_with("Failed to load the tray icon: ")) << bad_icon.error();
  EXPECT_TRUE(no_host_tray.ok()) << no_host_tray.error();  // the test desktop has no tray host
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  EXPECT_EQ(monitor->width, 1920);
  EXPECT_EQ(monitor->height, 1080);
}

TEST(DesktopShell, WindowRequestsFailClearlyBeforeTheLoopRuns) {
  GtkShell shell(desktop_config());
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_EQ(shell.show_window("main").error(), "The shell is not running");
}

}  // namespace
}  // namespace corvel::shell
