/*
 * Turns the end of the server process into one change of the slot and one announcement.
 * check_process polls without waiting and, on an exit, empties the slot under the process lock, so
 * later checks of that server answer Gone and its status is handed out once. The caller passes
 * that status on to announce_exit.
 */
#include "service/server_exit.h"

#include "service/exit_interpretation.h"
#include "service/service_events.h"
#include "service/service_reports.h"
#include "support/log.h"

namespace corvel::service {

namespace {}

ProcessCheck check_process(ServerSlot& slot, pid_t pid, std::string_view warning) {
  auto process = slot.process.lock();
  if (!process->has_value() || (*process)->pid() != pid) return {ProcessState::Gone, {}};
  const auto exited = (*process)->try_wait();
  // The child stays in the slot here, so the next check can ask again.
  if (!exited) {
    log::warn(log::target::kService, fmt::runtime(warning), exited.error());
    return {ProcessState::Running, {}};
  }
  if (!exited->has_value()) return {ProcessState::Running, {}};
  const runtime::ExitStatus status = **exited;
  process->reset();
  // Takes the config lock inside the process lock, the order ServerSlot sets.
  slot.config.set(std::nullopt);
  return {ProcessState::Exited, status};
}

std::string announce_exit(shell::AppHandle& app, const std::string& error_code,
                          runtime::ExitStatus status, const ServiceConfig& config,
                          const std::string& phase, const OutputSummary& output) {
  report_process_exit(error_code, status, output.all_lines, config, phase);
  const ExitInterpretation interpretation = interpret_exit_status(status.raw);
  std::string message =
      build_exit_user_message(interpretation.exit_code, status.raw, output.last_three);
  emit_loading(app, ServiceLoadingProgress::error(error_code, message, output.all_lines));
  return message;
}

}  // namespace corvel::service
