#pragma once
// The waits of the service manager. The defaults are the system's own; tests pass short ones.
#include <chrono>

namespace corvel::service {

struct Timing {
  // Sleep before each attempt of the start-up wait.
  std::chrono::milliseconds health_attempt_interval{1000};
  // Sleep between two exit tests of the watchdog.
  std::chrono::milliseconds watchdog_interval{5000};
  // Orphan clean-up: wait after SIGTERM, and after SIGKILL.
  std::chrono::milliseconds orphan_term_wait{500};
  std::chrono::milliseconds orphan_kill_wait{200};
  // Whole time limit of one /health request, so that a hung server cannot hold the process lock
  // (and with it starts, stops and the watchdog) for the client's minutes-long limits.
  std::chrono::milliseconds health_timeout{5000};
  // How long an exit waits for the output readers to drain what the server wrote before it died.
  std::chrono::milliseconds output_drain_limit{2000};
};

}  // namespace corvel::service
