#include "recorder/device_listener.h"

namespace corvel::recorder {

Result<void> start_device_change_listener(shell::AppHandle&) {
  return fail("Audio device listening is not available in this build");
}

}  // namespace corvel::recorder
