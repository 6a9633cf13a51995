/*
 * After each full sleep the loop checks the one PID it was started for, and it ends at the first
 * sign that this server is gone or has exited. A crash is therefore handled once, and a later
 * server needs a watchdog of its own.
 */
#include "service/watchdog.h"

#include "service/exit_interpretation.h"
#include "service/pid_file.h"
#include "service/server_exit.h"
#include "service/service_events.h"
#include "runtime/timer.h"
#include "support/log.h"

namespace corvel::service {

namespace {

void handle_crash(const WatchdogContext& context, runtime::ExitStatus status) {
  const ExitInterpretation interpretation = interpret_exit_status(status.raw);
  log::error(log::target::kService, "Health watchdog: service crashed with {} ({})", status.text(),
             interpretation.description);
  // Removed before the wait for output: the process is dead, and its PID may be given to another
  // one.
  remove_pid_record(context.pid_folder);
  context.output->wait_for_readers(context.timing.output_drain_limit);
  const OutputSummary output = summarize_output(context.output->lines());
  announce_exit(context.app, "E006", status, context.config, "runtime", output);
  emit_status(context.app, ServiceStatus{false, false, context.config.port,
                                         "Service crashed unexpectedly"});
}

}  // namespace

void service_health_watchdog(const WatchdogContext& context, std::stop_token stop) {
  // The sleep returns false when a stop is requested, which ends the loop without another check.
  while (runtime::sleep_for(stop, context.timing.watchdog_interval)) {
    const ProcessCheck check =
        check_process(*context.slot, context.pid, "Watchdog: failed to check process status: {}");
    // A server taken out of the slot was not a crash, so nothing is announced.
    if (check.state == ProcessState::Gone) return;
    if (check.state == ProcessState::Exited) {
      handle_crash(context, check.status);
      return;
    }
  }
}

runtime::TaskHandle start_watchdog(WatchdogContext context) {
  // The task owns the moved context, so its slot and output live as long as it runs.
  return runtime::spawn("service watchdog", [context = std::move(context)](std::stop_token stop) {
    service_health_watchdog(context, stop);
  });
}

}  // namespace corvel::service
