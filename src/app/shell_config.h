#pragma once
// The shell's configuration, fixed at build time: identity, the main window, the outside origins
// of the security policy, the window grants, the app menu, the embedded pages, the local-file
// allow-list and the web context's folders.
#include <memory>

#include "shell/shell.h"
#include "support/build_settings.h"
#include "support/paths.h"

namespace corvel::history {
class HistoryDb;
}

namespace corvel::app {

shell::ShellConfig build_shell_config(const support::BuildSettings& settings,
                                      const support::Paths& paths,
                                      std::shared_ptr<history::HistoryDb> history);

}  // namespace corvel::app
