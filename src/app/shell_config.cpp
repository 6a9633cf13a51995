#include "app/shell_config.h"

#include "app/app_menu.h"
#include "app/local_files.h"
#include "app/windows.h"
#include "shell/embedded_pages.h"

namespace corvel::app {

namespace {

// The overlay may do what the main window does, and be dragged by its page, having no title bar;
// the acknowledgements page has no grant (its script only reads the theme and closes its window).
// Showing and hiding windows stay with the core.
std::vector<shell::Grant> grants() {
  const std::vector<std::string> windows{kMainWindow, "dictation-overlay"};
  std::vector<shell::Grant> result;
  for (const char* group :
       {"core:default", "core:window:create", "core:window:close", "core:window:set-size",
        "core:window:set-position", "core:window:set-always-on-top", "dialog:open",
        "dialog:message", "opener:open-url"}) {
    result.push_back(shell::Grant{group, windows});
  }
  result.push_back(shell::Grant{"core:window:start-dragging", {"dictation-overlay"}});
  // For the chat's pasted images, which the web view does not hand to the page.
  result.push_back(shell::Grant{"clipboard:read-image", {kMainWindow}});
  return result;
}

}  // namespace

shell::ShellConfig build_shell_config(const support::BuildSettings& settings,
                                      const support::Paths& paths,
                                      std::shared_ptr<history::HistoryDb> history) {
  shell::ShellConfig config;
  config.product_name = support::kProductName;
  config.identifier = support::kBundleIdentifier;
  config.main_window = main_window_options();
  config.connect_origins = settings.connect_origins;
  config.grants = grants();
  config.app_menu = build_app_menu();
  config.pages = shell::embedded_pages();
  config.local_file_allowed = local_file_predicate(paths, std::move(history));
  config.web_data_dir = paths.app_data_dir() / "webview";
  config.web_cache_dir = paths.cache_dir / support::kBundleIdentifier / "webview";
  return config;
}

}  // namespace corvel::app
