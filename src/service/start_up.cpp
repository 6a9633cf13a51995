// ServiceManager::start: the spawn of a server and the wait until it has loaded its model.
#include <algorithm>
#include <thread>

#include "service/exit_interpretation.h"
#include "service/orphan_cleanup.h"
#include "service/pid_file.h"
#include "service/port_choice.h"
#include "service/server_exit.h"
#include "service/service_manager.h"
#include "service/service_reports.h"
#include "service/watchdog.h"
#include "support/log.h"

namespace corvel::service {

namespace {

// With the default one-second interval this is a minute of sleeping; the health requests add their
// own time.
constexpr std::int32_t kAttemptLimit = 60;
// Reached at attempt 57 (57/60 = 0.95). It keeps the loading bar at or below 0.1 + 0.95 * 0.85 =
// 0.9075, so that only "ready" shows 1.0.
constexpr float kMostWaited = 0.95f;

// Called once the port is settled, so the port in the log is the one the server is given.
void log_start(const ServiceConfig& config) {
  log::info(log::target::kService, "Starting MLX Audio service...");
  log::info(log::target::kService, "  Model: {}", config.model_path);
  log::info(log::target::kService, "  Type: {}", config.model_type);
  log::info(log::target::kService, "  Port: {}", config.port);
  if (config.aligner_model_path)
    log::info(log::target::kService, "  Aligner: {}", *config.aligner_model_path);
}

// The share of the wait used up after `attempt` attempts, as 32-bit floats.
float waited(std::int32_t attempt) {
  // Both casts are needed: whole-number division would give 0 for every attempt below 60. Attempt
  // 30 gives 0.5; attempt 58 would give 0.967 and is cut to 0.95.
  return std::min(static_cast<float>(attempt) / static_cast<float>(kAttemptLimit), kMostWaited);
}

// While nothing answers, the bar uses only its first tenth: attempt 30 shows 0.05, and the cap
// holds it at 0.095.
void announce_no_answer(shell::AppHandle& app, std::int32_t attempt) {
  emit_loading(app, ServiceLoadingProgress::step(
                        "starting", fmt::format("Starting service... {}s", attempt),
                        waited(attempt) * 0.1f));
  log::debug(log::target::kService, "Waiting for service... ({}/{})", attempt, kAttemptLimit);
}

// The first loading step shows exactly 0.1, whatever the attempt, which is above any value of the
// no-answer phase, so entering this phase does not move the bar back. Later steps spread over the
// rest: attempt 30 shows 0.1 + 0.5 * 0.85 = 0.525.
void announce_loading(shell::AppHandle& app, std::int32_t attempt, bool first) {
  emit_loading(app,
               first ? ServiceLoadingProgress::step("loading_model", "Loading model into memory...",
                                                    0.1f)
                     : ServiceLoadingProgress::step(
                           "loading_model", fmt::format("Loading model... {}s", attempt),
                           0.1f + waited(attempt) * 0.85f));
  log::debug(log::target::kService, "Waiting for model to load... ({}/{})", attempt, kAttemptLimit);
}

}  // namespace

// The stop count is read before the launch and handed to every sleep of the wait, so a stop that
// comes while the server is still being spawned also counts against this start.
Result<void> ServiceManager::start(shell::AppHandle& app, ServiceConfig config) {
  const std::uint64_t stops = stops_so_far();
  // 1.-10. Spawn the server and hold it.
  auto launched = launch(app, std::move(config));
  // The launch has announced its own failures, so the error is only passed on. A start refused
  // because a server is already held sends no event at all.
  if (!launched) return std::move(launched).take_error();
  // 11. Tell the pages.
  log::info(log::target::kService, "[Service] Emitting service-loading: starting");
  emit_loading(app, ServiceLoadingProgress::step("starting", "Starting transcription service...",
                                                 0.0f));
  // 12.-16. Wait until the model is loaded, or fail.
  return wait_until_ready(app, *launched, stops);
}

Result<ServiceManager::Launched> ServiceManager::launch(shell::AppHandle& app, ServiceConfig config) {
  // 1. One server at a time; the lock is held until the child and its configuration are stored.
  auto process = slot_->process.lock();
  // Tested before the orphan clean-up, because the record of a running server lies in the same PID
  // folder that the clean-up works from.
  if (process->has_value()) return fail("Service already running");
  // 2. A server left over from an earlier run goes first.
  kill_orphan_process(pid_folder_, timing_);
  // 3.-4. The first free port.
  // A start ends with "ready" or an error event: a full range is told as well.
  const auto port = find_available_port(config.host);
  // The pages get the message with its "Failed to start service: " prefix, while the caller gets
  // the bare port error.
  if (!port) {
    announce_launch_failure(app, port.error());
    return fail(port.error());
  }
  if (*port != config.port) {
    log::info(log::target::kService, "Port {} is occupied, using port {} instead", config.port,
              *port);
  }
  // Everything below reads the port from the configuration: the server's arguments, the PID
  // record, the slot and the health address. It must be replaced before any of them is made.
  config.port = *port;
  // 5.-7. Spawn it, with our environment (but its own TMPDIR) and working folder, no shell in
  // between.
  log_start(config);
  runtime::ChildOptions options;
  // Three cases: no value leaves TMPDIR as inherited, an error ends the start before anything is
  // spawned, and a path is passed to the child as its TMPDIR.
  if (temp_dir_ && !*temp_dir_) {
    log::error(log::target::kService, "Failed to spawn mlx-audio process: {}", temp_dir_->error());
    return fail(announce_launch_failure(app, temp_dir_->error()));
  }
  if (temp_dir_) options.environment.emplace_back("TMPDIR", (*temp_dir_)->string());
  auto child = runtime::Child::spawn(config.mlx_audio_path, server_arguments(config), options);
  if (!child) {
    log::error(log::target::kService, "Failed to spawn mlx-audio process: {}", child.error());
    return fail(announce_launch_failure(app, child.error()));
  }
  // 8.-10. Name it in the PID file, read its output, hold it.
  const pid_t pid = child->pid();
  // Written right after the spawn, so that a later start can find this server if the application
  // ends without stopping it.
  save_pid_record(pid_folder_, static_cast<std::uint32_t>(pid), config.port);
  // The pipes are taken out while `child` still owns them; the next statement moves the child into
  // the slot.
  output_->restart(child->take_stdout(), child->take_stderr());
  *process = std::move(*child);
  // The slot gets its copy first, because the return below moves `config` away. The process lock
  // is released on return, before the wait begins.
  slot_->config.set(config);
  return Launched{std::move(config), pid};
}

// Reports and announces a launch that failed, and returns the prefixed message so that a caller
// can fail with the same words. The report carries no configuration, as no server came to run with
// it.
std::string ServiceManager::announce_launch_failure(shell::AppHandle& app,
                                                    const std::string& description) {
  const std::string message = "Failed to start service: " + description;
  report_service_error("E001", message, description, std::nullopt);
  emit_loading(app, ServiceLoadingProgress::error("E001", message, description));
  return message;
}

// Each round sleeps, checks the process and then asks for its health. The loop has no end
// condition of its own: every way out is a return, at the latest in attempt 60.
Result<void> ServiceManager::wait_until_ready(shell::AppHandle& app, const Launched& server,
                                              std::uint64_t stops) {
  const ServiceConfig& config = server.config;
  const std::string base = base_url(config);
  bool loading_announced = false;
  for (std::int32_t attempt = 1;; ++attempt) {
    // A stop ends the sleep at once; it has emptied the slot, which the check below finds.
    const bool slept = sleep_unless_stopped(stops);
    // The process is checked before its health, so that a dead server is reported with its exit
    // status and not as one that does not answer. The PID ties the check to the server of this
    // start.
    const ProcessCheck check =
        check_process(*slot_, server.pid, "Failed to check process status: {}");
    // Tested before the exit case: a start cut short by a stop ends here even if the check saw the
    // process exit, and is not reported as a start-up crash.
    if (check.state == ProcessState::Gone || !slept) return fail_on_lost_server(app);
    if (check.state == ProcessState::Exited) return fail_on_exit(app, config, check.status);

    // The last attempt still makes its health request, so a model that is ready just then counts
    // as a success.
    const bool last_attempt = attempt >= kAttemptLimit;
    // Three outcomes: an error means no usable answer, true means the model is loaded, and false
    // means the server answers but is still loading. Which one the last attempt meets decides
    // between E004 and E003.
    const auto health = check_health(base);
    if (!health) {
      if (last_attempt) return fail_on_no_answer(app, config, attempt, health.error());
      announce_no_answer(app, attempt);
    } else if (*health) {
      return become_ready(app, server);
    } else {
      if (last_attempt) return fail_on_load_timeout(app, config);
      announce_loading(app, attempt, !loading_announced);
      // Stays set for the rest of the wait, so the opening loading message is sent only once, even
      // if a later request fails.
      loading_announced = true;
    }
  }
}

// Ends the wait with success: the pages hear of the ready server first, then a watchdog for
// exactly this PID takes over the exit checks.
Result<void> ServiceManager::become_ready(shell::AppHandle& app, const Launched& server) {
  const ServiceConfig& config = server.config;
  log::info(log::target::kService, "MLX Audio service ready");
  log::info(log::target::kService, "[Service] Emitting service-loading: ready");
  emit_loading(app, ServiceLoadingProgress::step("ready", "Model loaded and ready", 1.0f));
  emit_status(app, ServiceStatus{true, true, config.port, std::nullopt});
  auto watchdog = start_watchdog({app, slot_, output_, server.pid, config, pid_folder_, timing_});
  std::lock_guard<std::mutex> guard(watchdogs_mutex_);
  // Watchdogs of earlier servers that have ended are dropped here, so the list does not grow with
  // every restart.
  std::erase_if(watchdogs_, [](const runtime::TaskHandle& task) { return task.is_finished(); });
  watchdogs_.push_back(std::move(watchdog));
  return success();
}

// Reports an exit during the wait as E002 and returns the user message that announce_exit gives
// back.
Result<void> ServiceManager::fail_on_exit(shell::AppHandle& app, const ServiceConfig& config,
                                          runtime::ExitStatus status) {
  const ExitInterpretation interpretation = interpret_exit_status(status.raw);
  log::error(log::target::kService, "MLX Audio service process exited: {} ({})", status.text(),
             interpretation.description);
  // The server's last words may still be in the pipes; they decide the user message.
  output_->wait_for_readers(timing_.output_drain_limit);
  // The lines are read only after the wait for the readers; read earlier, the summary could lack
  // the error that explains the exit.
  const OutputSummary output = summarize_output(output_->lines());
  log::error(log::target::kService, "MLX Audio stderr output:\n{}", output.all_lines.value_or(""));
  return fail(announce_exit(app, "E002", status, config, "startup", output));
}

// No stop is needed here, unlike in the two time-outs, because the slot no longer holds this
// server.
Result<void> ServiceManager::fail_on_lost_server(shell::AppHandle& app) {
  const std::string message = "Transcription service is not running. Please try again.";
  report_service_error("E002", message, std::nullopt, std::nullopt);
  emit_loading(app, ServiceLoadingProgress::error("E002", message, std::nullopt));
  return fail(message);
}

Result<void> ServiceManager::fail_on_load_timeout(shell::AppHandle& app,
                                                  const ServiceConfig& config) {
  const std::string message = "Model loading timed out. Please try again.";
  // Taken before the stop below, so the report and the event show what the server had written up
  // to the time-out. The result of the stop is dropped, and the caller gets the time-out message
  // either way.
  const auto lines = buffered_output();
  report_service_error("E003", "Model loading timed out", lines, config);
  emit_loading(app, ServiceLoadingProgress::error("E003", message, lines));
  (void)stop();
  return fail(message);
}

// The last health error goes to the log and the crash report; the user message stays general.
Result<void> ServiceManager::fail_on_no_answer(shell::AppHandle& app, const ServiceConfig& config,
                                               std::int32_t attempts,
                                               const std::string& last_error) {
  log::error(log::target::kService, "Service health check failed after {} retries: {}", attempts,
             last_error);
  const std::string message = "Unable to connect to transcription service. Please try again.";
  const auto lines = buffered_output();
  report_service_error("E004", "Health check failed: " + last_error, lines, config);
  emit_loading(app, ServiceLoadingProgress::error("E004", message, lines));
  (void)stop();
  return fail(message);
}

// Does not wait for the readers as fail_on_exit does: its callers have just seen the server
// running, so its pipes are still open.
std::optional<std::string> ServiceManager::buffered_output() {
  return summarize_output(output_->lines()).all_lines;
}

}  // namespace corvel::service
