#pragma once
// The set-up step the shell runs once the loop is ready and the main window exists: log sink,
// tray, device-change listener, hotkey tap and the background update check, in this order. A
// failure of the log sink or the tray ends the start; the listener and the tap are only logged.
#include <memory>

#include "dictation/dictation_flow.h"
#include "shell/shell.h"
#include "support/paths.h"

namespace corvel::updater {
class UpdateManager;
}

namespace corvel::app {

Result<void> set_up(shell::Shell& shell, const support::Paths& paths,
                    std::shared_ptr<updater::UpdateManager> updater,
                    const dictation::FlowContext& dictation);

}  // namespace corvel::app
