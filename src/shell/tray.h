#pragma once
// The tray icon and its menu through AyatanaAppIndicator. Works without a tray host on the
// desktop (the indicator waits for one); only failing to create the indicator is an error.
// An indicator opens its menu on every click and can activate one menu item on a middle
// click (its secondary activation, which must target a visible item of its own menu): that
// item is the first one of the menu. Whether a host shows it is followed on the session bus.
// Main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "shell/shell.h"

typedef struct _AppIndicator AppIndicator;

namespace corvel::shell {

class Tray {
 public:
  // `icon_folder` receives the icon as a PNG file (an indicator takes icons by file name).
  static Result<std::unique_ptr<Tray>> create(const std::string& identifier, const TrayOptions& options,
                                              const std::filesystem::path& icon_folder,
                                              std::function<void(const std::string& id)> on_item);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // A StatusNotifier watcher owns its name on the session bus: something can show the tray.
  // False until the bus has answered.
  bool has_host() const { return has_host_; }

 private:
  Tray(AppIndicator* indicator, GtkWidget* menu);
  static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_host_vanished(GDBusConnection*, const gchar*, gpointer self);

  AppIndicator* indicator_;
  GtkWidget* menu_;  // one reference of our own
  guint host_watch_ = 0;
  bool has_host_ = false;
};

}  // namespace corvel::shell
