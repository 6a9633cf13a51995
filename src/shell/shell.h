#pragma once
// The shell as start-up drives it: configuration, the handlers the application installs, and the
// event loop. GtkShell (gtk_shell.h) and HeadlessShell (headless_shell.h) both implement it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"
#include "shell/command_result.h"
#include "shell/page_table.h"

namespace corvel::shell {

// One page call of an application command. `reply` must be called exactly once, from any thread.
struct CommandCall {
  std::string name;
  Json arguments;              // the page's argument object
  std::string window_label;    // the calling window
  std::function<void(CommandResult)> reply;
};
// Returns false when the name is not an application command; the shell then rejects the call
// with its own error and runs nothing.
using CommandHandler = std::function<bool(CommandCall& call)>;

// App menu: submenus of plain items (id + label) and the platform's standard items.
enum class StandardItem {
  About, Hide, HideOthers, ShowAll, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize,
  CloseWindow
};
struct MenuEntry {
  enum class Kind { Item, Standard, Separator } kind = Kind::Item;
  std::string id;      // Item
  std::string label;   // Item
  StandardItem standard = StandardItem::About;  // Standard
};
struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
};
struct AboutMetadata {
  std::string name;
  std::string version;
  std::string notice;
  std::string website;
  std::vector<std::uint8_t> icon_png;
};
struct AppMenu {
  std::vector<Submenu> submenus;
  AboutMetadata about;
};

struct TrayMenuItem {
  std::string id;     // empty for a separator
  std::string label;
};
struct TrayOptions {
  std::vector<TrayMenuItem> items;
  std::vector<std::uint8_t> icon_png;
  std::string tooltip;
};
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

// A grant: a group of framework operations for the named windows, from the application's pages.
// The groups and their operations are listed in shell/grants.h.
struct Grant {
  std::string group;                  // "core:default", "core:window:create", "dialog:open", ...
  std::vector<std::string> windows;   // labels
};

// Admits a local file for the pages (audio through the media server, images through the file
// scheme). Receives the canonical path (symlinks followed, no "." or ".."); see local_files.h.
using LocalFilePredicate = std::function<bool(const std::filesystem::path& canonical_path)>;

struct ShellConfig {
  std::string product_name;        // "Corvelion"
  std::string identifier;          // "app.quillhorn.corvelvoice"; also the single-instance name
  WindowOptions main_window;       // created when the loop is ready, before the set-up step
  // Outside origins of the policy's connect-src (support::BuildSettings::connect_origins); the
  // shell builds the whole policy itself because the media server's port is known only at run time.
  std::vector<std::string> connect_origins;
  std::vector<Grant> grants;
  AppMenu app_menu;
  PageTable pages;                 // the embedded pages (shell/embedded_pages.h)
  LocalFilePredicate local_file_allowed;  // unset admits nothing
  // The one persistent web context of all windows: local storage and other site data, and caches.
  std::filesystem::path web_data_dir;   // e.g. <XDG data>/app.quillhorn.corvelvoice/webview
  std::filesystem::path web_cache_dir;  // e.g. <XDG cache>/app.quillhorn.corvelvoice/webview
};

class Shell : public AppHandle {
 public:
  void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
  void set_menu_handler(std::function<void(const std::string& id)> handler) {
    menu_handler_ = std::move(handler);
  }
  void set_tray_menu_handler(std::function<void(const std::string& id)> handler) {
    tray_menu_handler_ = std::move(handler);
  }
  void set_tray_click_handler(std::function<void(MouseButton, ButtonState)> handler) {
    tray_click_handler_ = std::move(handler);
  }
  // Return true to prevent the close of the window with that label.
  void set_close_requested_handler(std::function<bool(const std::string& label)> handler) {
    close_requested_handler_ = std::move(handler);
  }
  // A second launch of the application (stands in for the dock's reopen event).
  void set_reopen_handler(std::function<void()> handler) { reopen_handler_ = std::move(handler); }

  // Builds the tray; called by the set-up step. A failure is fatal for start-up.
  Result<void> install_tray(const TrayOptions& options) { return install_tray_impl(options); }

  // Creates the main window, runs `setup` (a failure ends the loop with status 1 and its text on
  // standard error), then serves the event loop until exit(); returns the exit status.
  int run(std::function<Result<void>(Shell&)> setup) { return run_impl(std::move(setup)); }

 protected:
  virtual Result<void> install_tray_impl(const TrayOptions& options) = 0;
  virtual int run_impl(std::function<Result<void>(Shell&)> setup) = 0;

  CommandHandler command_handler_;
  std::function<void(const std::string&)> menu_handler_;
  std::function<void(const std::string&)> tray_menu_handler_;
  std::function<void(MouseButton, ButtonState)> tray_click_handler_;
  std::function<bool(const std::string&)> close_requested_handler_;
  std::function<void()> reopen_handler_;
};

}  // namespace corvel::shell
