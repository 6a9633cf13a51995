#pragma once
// Follows the audio server's devices: a source added or removed, or another default source,
// runs the callback (a volume or port change does not).
#include <functional>
#include <memory>
#include <string>

#include "recorder/pulse_connection.h"
#include "support/result.h"

namespace corvel::shell {
class AppHandle;
}

namespace corvel::recorder {

class DeviceChangeListener {
 public:
  // `on_change` runs on the listener's own thread, once per change the server reports.
  static Result<std::unique_ptr<DeviceChangeListener>> start(std::function<void()> on_change);
  // Stops listening; no callback runs once this returns.
  ~DeviceChangeListener();
  DeviceChangeListener(const DeviceChangeListener&) = delete;
  DeviceChangeListener& operator=(const DeviceChangeListener&) = delete;

 private:
  DeviceChangeListener(std::unique_ptr<PulseConnection> connection, std::function<void()> on_change);
  static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                       void* userdata);
  void check_default_source();

  std::unique_ptr<PulseConnection> connection_;
  std::function<void()> on_change_;
  std::string default_source_;  // as last seen; loop locked
  bool stopping_ = false;       // loop locked
};

// Starts a listener for the life of the process that logs "Audio input device change detected"
// and emits "audio-devices-changed" (payload null) to all windows. `app` must outlive it.
Result<void> start_device_change_listener(shell::AppHandle& app);

}  // namespace corvel::recorder
