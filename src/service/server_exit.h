#pragma once
// Noticing that the held server has exited, and telling the log, the crash reports and the pages.
// Shared by the start-up wait (E002) and the watchdog (E006).
#include <string>
#include <string_view>

#include "runtime/child.h"
#include "service/output_capture.h"
#include "service/server_slot.h"

namespace corvel::shell {
class AppHandle;
}

namespace corvel::service {

enum class ProcessState {
  Running,
  Gone,  // the slot is empty, or holds another server than the one asked about
  Exited,
};

struct ProcessCheck {
  ProcessState state = ProcessState::Running;
  runtime::ExitStatus status;  // when Exited
};

// Asks the server `pid` (the caller's own), if it is still the one held, without waiting whether
// it has exited. An exited server is dropped from the slot and the configuration emptied, both
// under the process lock. A failing question is logged at Warn with `warning` ("{}" takes the
// cause) and counts as still running. Only the caller's own server is looked at, so that a
// watchdog of an earlier server never takes the exit of a server still starting up.
ProcessCheck check_process(ServerSlot& slot, pid_t pid, std::string_view warning);

// Sends the exit report, emits "service-loading" with status "error" and `error_code`, and
// returns the user message. `phase` is "startup" or "runtime".
std::string announce_exit(shell::AppHandle& app, const std::string& error_code,
                          runtime::ExitStatus status, const ServiceConfig& config,
                          const std::string& phase, const OutputSummary& output);

}  // namespace corvel::service
