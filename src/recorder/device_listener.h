#pragma once
// Follows the audio server's input devices and tells the pages when they change.
#include "support/result.h"

namespace corvel::shell {
class AppHandle;
}

namespace corvel::recorder {

// Starts listening and returns. This build has no audio layer yet: it fails with a text saying
// so, and start-up logs it and goes on.
Result<void> start_device_change_listener(shell::AppHandle& app);

}  // namespace corvel::recorder
