/*
 * Puts an icon with a menu in the desktop's tray and follows whether a tray host is running.
 * Creation stores the PNG where the indicator can find it by name, makes the indicator, builds its
 * menu and hands both to a Tray, whose constructor starts the bus watch. From then on the main
 * loop drives it: an activated item calls `on_item` with its id, and the bus callbacks flip the
 * flag behind has_host().
 */
#include "shell/tray.h"

#include <fstream>

#include <libayatana-appindicator/app-indicator.h>

#include "shell/gobject_ptr.h"
#include "shell/signal_connect.h"
#include "support/log.h"
#include "support/private_files.h"

namespace corvel::shell {
namespace {

// Decodes the image only to check it; the file gets the original bytes, not a re-encoded copy.
// Closing the loader is part of the check, since an image cut short can pass the write and fail
// there.
Result<void> write_icon(const std::vector<std::uint8_t>& png, const std::filesystem::path& file) {
  auto loader = adopt(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error) ||
      !gdk_pixbuf_loader_close(loader.get(), &error)) {
    std::string message = "Failed to load the tray icon: " + std::string(error ? error->message : "no image");
    g_clear_error(&error);
    return fail(std::move(message));
  }
  (void)support::make_private_folders(file.parent_path());  // a failure shows in the write below
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  if (!out) return fail("Failed to write the tray icon: " + file.string());
  return success();
}

// An item with an empty id becomes a separator and its label is ignored. Each entry's closure
// holds its own copy of `on_item` and of the id, so it depends on neither argument after the call.
GtkWidget* build_menu(const TrayOptions& options, const std::function<void(const std::string&)>& on_item) {
  GtkWidget* menu = gtk_menu_new();
  // A new menu has only a floating reference; sinking it gives the caller a real one, which ~Tray
  // releases.
  g_object_ref_sink(menu);
  for (const TrayMenuItem& item : options.items) {
    GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.id.empty()) connect_signal(widget, "activate", [on_item, id = item.id] { on_item(id); });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// Without a tray host the indicator shows a status icon and looks for its theme folder in the
// default icon theme's search path. That search reads past the end of the path list whenever the
// folder is not in it yet (libayatana-appindicator 0.5.90); once the folder is listed, the search
// stops at it.
void add_icon_search_path(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool listed = false;
  for (gint i = 0; i < count && !listed; ++i) listed = g_strcmp0(paths[i], folder.c_str()) == 0;
  g_strfreev(paths);
  if (!listed) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(const std::string& identifier, const TrayOptions& options,
                                           const std::filesystem::path& icon_folder,
                                           std::function<void(const std::string& id)> on_item) {
  std::string icon_name = "audio-input-microphone";
  std::string theme_path;
  if (!options.icon_png.empty()) {
    // With the identifier "notes" the file is notes-tray.png and the indicator is given
    // "notes-tray", since icon themes are searched by name without the extension.
    icon_name = identifier + "-tray";
    if (Result<void> written = write_icon(options.icon_png, icon_folder / (icon_name + ".png")); !written) {
      return std::move(written).take_error();
    }
    theme_path = icon_folder.string();
    add_icon_search_path(theme_path);
  }
  AppIndicator* indicator = theme_path.empty()
      ? app_indicator_new(identifier.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
      : app_indicator_new_with_path(identifier.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                    theme_path.c_str());
  if (!indicator) return fail("Failed to create the tray icon");
  GtkWidget* menu = build_menu(options, on_item);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_title(indicator, options.tooltip.c_str());
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  if (children) app_indicator_set_secondary_activate_target(indicator, GTK_WIDGET(children->data));
  // Frees only the list's nodes; the widgets still belong to the menu.
  g_list_free(children);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(indicator, menu));
}

// The watch keeps `this` as its user data, so the object must stay at one address until the name
// is unwatched.
Tray::Tray(AppIndicator* indicator, GtkWidget* menu) : indicator_(indicator), menu_(menu) {
  host_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 &Tray::on_host_appeared, &Tray::on_host_vanished, this, nullptr);
}

void Tray::on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  static_cast<Tray*>(self)->has_host_ = true;
  log::info(log::target::kLib, "[tray] A tray host is on the session bus");
}

// Also the answer at start when there is none.
void Tray::on_host_vanished(GDBusConnection*, const gchar*, gpointer self) {
  static_cast<Tray*>(self)->has_host_ = false;
  log::info(log::target::kLib, "[tray] No tray host on the session bus: closing the main window minimizes it");
}

Tray::~Tray() {
  // Unwatching comes first, so that no bus callback reaches a Tray being torn down.
  g_bus_unwatch_name(host_watch_);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator_);
  gtk_widget_destroy(menu_);
  // Our own reference kept the menu's memory valid through the destroy above, so it is dropped
  // last.
  g_object_unref(menu_);
}

}  // namespace corvel::shell
