#include "app/run.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "app/dictation_context.h"
#include "app/dispatcher.h"
#include "app/handlers.h"
#include "app/helper_thread.h"
#include "app/set_up.h"
#include "app/shell_config.h"
#include "dictation/dictation_manager.h"
#include "history/history_db.h"
#include "runtime/task.h"
#include "service/service_manager.h"
#include "shell/automation.h"
#include "shell/gtk_shell.h"
#include "streaming/streaming_manager.h"
#include "support/build_settings.h"
#include "support/crash_reports.h"
#include "support/heap.h"
#include "support/log.h"
#include "support/private_files.h"
#include "updater/update_manager.h"
#include "x11/input_capability.h"

namespace corvel::app {

namespace {

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;
// A start that cannot go on ends with this status after one line on standard error, which the
// log file holds too (with what was logged before it), so that a log the user sends says why.
constexpr int kFatalStatus = 101;

int fatal(const std::string& message, const Result<support::Paths>& paths) {
  std::fprintf(stderr, "%s\n", message.c_str());
  if (paths && log::install_log_sink({.file = paths->log_file(), .to_stdout = false})) {
    log::error(log::target::kLib, "{}", message);
    log::flush();
  }
  crash::capture_exception("panic", message);
  return kFatalStatus;
}

void report_uncaught(const std::string& task, const std::string& type, const std::string& what) {
  log::error(log::target::kLib, "Task {} failed: {}: {}", task, type, what);
  crash::report_uncaught(task, type, what);
}

// The five managers, in their fixed order; only the history store can fail.
Result<Managers> build_managers(const Result<support::Paths>& paths,
                                const support::BuildSettings& settings,
                                service::ServerTempDir server_temp) {
  auto service = std::make_shared<service::ServiceManager>(service::pid_folder(paths), service::Timing{},
                                                           std::move(server_temp));
  auto dictation = std::make_shared<dictation::DictationManager>();
  auto streaming = std::make_unique<streaming::StreamingManager>(service);
  streaming->set_dictation_hook(dictation);
  auto history = paths ? history::HistoryDb::open(*paths)
                       : Result<std::shared_ptr<history::HistoryDb>>(fail(paths.error()));
  if (!history) return fail("Failed to initialize history database: " + history.error());
  updater::UpdateConfig update_config;
  update_config.manifest_url = settings.update_manifest_url;
  update_config.public_key = settings.update_public_key;
  update_config.ca_file = settings.update_ca_file;
  update_config.temp_dir = paths->app_temp_dir();
  auto updater = std::make_shared<updater::UpdateManager>(support::kVersion, update_config);
  return Managers{std::move(service), std::move(dictation), std::move(streaming),
                  std::move(*history), std::move(updater)};
}

Result<shell::ShellConfig> build_config_on_helper_thread(const support::BuildSettings& settings,
                                                         const support::Paths& paths,
                                                         const AppState& state) {
  shell::ShellConfig config;
  auto built = run_on_helper_thread(
      kConfigStackBytes, [&] { config = build_shell_config(settings, paths, state.history); });
  if (!built) return std::move(built).take_error();
  return config;
}

// Quit ends the process without clean-up of the system's own: tasks may still be running, so
// nothing is destroyed; only the log and the queued crash reports are sent on their way.
[[noreturn]] void end_process(int status, std::unique_ptr<crash::ClientGuard> crash_client) {
  log::flush();
  crash_client.reset();
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace

service::ServerTempDir choose_temp_folder(Result<support::Paths>& paths) {
  // The inference server and what it runs get the checked folder as TMPDIR through their own
  // environment; every other program started from here keeps the user's own. Refused, the
  // features that need it refuse with the reason, which the log holds; the rest starts.
  if (!paths) return fail("There is no private temporary folder");
  if (auto temp = support::use_private_temp_dir(*paths, support::runtime_dir_from_environment()); !temp) {
    return fail("There is no private temporary folder: " + temp.error());
  }
  return paths->app_temp_dir();
}

int run() {
  // Every file and folder made from here on, WebKit's own among them, is the user's alone.
  ::umask(077);
  support::keep_heap_slack();
  auto paths = support::resolve_paths();
  service::ServerTempDir server_temp = choose_temp_folder(paths);
  const support::BuildSettings& settings = support::build_settings();
  crash::ClientOptions crash_options;
  crash_options.dsn = settings.crash_report_dsn;
  auto crash_client = crash::start_client(crash_options);
  runtime::set_uncaught_handler(report_uncaught);
  auto managers = build_managers(paths, settings, std::move(server_temp));
  if (!managers) return fatal(managers.error(), paths);
  std::shared_ptr<updater::UpdateManager> updater = managers->updater;
  AppState state = make_app_state(std::move(*managers));

  // Without one GTK would end the process with its own terse message.
  if (auto missing = x11::missing_display()) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return 1;
  }
  auto config = build_config_on_helper_thread(settings, *paths, state);
  if (!config) return fatal(config.error(), paths);
  // Made before the web view starts: WebKit creates what lies below them with default modes.
  for (const auto& [folder, root] : {std::pair(config->web_data_dir, paths->app_data_dir()),
                                     std::pair(config->web_cache_dir, paths->cache_dir / support::kBundleIdentifier)}) {
    if (auto made = support::create_private_folders(folder, root); !made)
      log::warn(log::target::kLib, "{}", made.error());
  }
  shell::GtkShell shell(std::move(*config));

  CommandTable table = CommandTable::standard();
  bind_all_commands(table);
  if (shell::automation_requested()) bind_automation_commands(table);
  Dispatcher dispatcher(std::move(table), shell, state, *paths, settings);
  install_handlers(shell, state, dispatcher);

  const dictation::FlowContext dictation = make_flow_context(shell, state, *paths, settings);
  int status = shell.run([&paths, &dictation,
                          updater = std::move(updater)](shell::Shell& running) mutable {
    return set_up(running, *paths, std::move(updater), dictation);
  });
  end_process(status, std::move(crash_client));
}

}  // namespace corvel::app
