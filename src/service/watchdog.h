#pragma once
// The watchdog of a ready server: tests every few seconds, without waiting on the child, whether
// the server has exited, and reports a crash as E006. It never restarts the server.
#include <filesystem>
#include <memory>

#include "runtime/task.h"
#include "service/output_capture.h"
#include "service/server_slot.h"
#include "service/timing.h"

namespace corvel::shell {
class AppHandle;
}

namespace corvel::service {

struct WatchdogContext {
  shell::AppHandle& app;  // outlives the manager
  std::shared_ptr<ServerSlot> slot;
  std::shared_ptr<OutputCapture> output;
  pid_t pid;             // the server it watches
  ServiceConfig config;  // the watchdog's own copy
  std::filesystem::path pid_folder;
  Timing timing;
};

// Runs until its server is no longer held, has exited (E006), or `stop` is requested.
void service_health_watchdog(const WatchdogContext& context, std::stop_token stop);

runtime::TaskHandle start_watchdog(WatchdogContext context);

}  // namespace corvel::service
