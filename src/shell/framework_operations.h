#pragma once
// The shell's own operations that pages reach through the bridge (names and groups in grants.h).
// Called on the main thread after the grant check; each answers through `reply` exactly once.
#include <functional>
#include <string>

#include "shell/bridge.h"
#include "shell/dialogs.h"
#include "shell/event_listeners.h"

namespace corvel::shell {

class FrameworkHost {
 public:
  virtual ~FrameworkHost() = default;
  virtual AppHandle& app() = 0;
  virtual EventListeners& listeners() = 0;
  virtual void open_file_dialog(const std::string& window, const FileDialogOptions& options, DialogDone done) = 0;
  virtual void message_dialog(const std::string& window, const MessageDialogOptions& options, DialogDone done) = 0;
  // Sends `window` the last payload of `event` it was sent, whole.
  virtual void deliver_again(const std::string& window, const std::string& event) = 0;
  // Moves `window` with the mouse button held down in it.
  virtual Result<void> start_dragging(const std::string& window) = 0;
};

void run_framework_operation(FrameworkHost& host, const std::string& window, const BridgeRequest& request,
                             DialogDone reply);

}  // namespace corvel::shell
