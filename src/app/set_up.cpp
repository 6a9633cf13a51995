/*
 * Carries out start-up steps in a fixed order. The log sink and the tray return their error to the
 * caller at once; the listener, the tap and the overlay log theirs and carry on, so the
 * application can run without them. The tap's callbacks queue pooled tasks, each with its own copy
 * of the flow context.
 */
#include "app/set_up.h"

#include "app/tray.h"
#include "dictation/dictation_flow.h"
#include "dictation/dictation_manager.h"
#include "fn_key_tap/fn_key_tap.h"
#include "recorder/device_listener.h"
#include "runtime/task.h"
#include "support/log.h"
#include "updater/update_manager.h"

namespace corvel::app {

namespace {

void start_device_listener(shell::AppHandle& app) {
  auto started = recorder::start_device_change_listener(app);
  if (!started)
    log::error(log::target::kLib, "Failed to start device change listener: {}", started.error());
}

void install_fn_key_tap(const dictation::FlowContext& dictation) {
  auto installed = fn_key_tap::start_fn_key_tap(
      [dictation](bool pressed) {
        // Releases are dropped, so one press toggles dictation once rather than twice.
        if (!pressed) return;
        runtime::spawn_pooled("fn_key_toggle", [dictation] {
          log::info(log::target::kLib, "Fn key pressed: toggling dictation");
          dictation::toggle_dictation(dictation);
        });
      },
      [dictation] {
        runtime::spawn_pooled("fn_key_escape", [dictation] { dictation::cancel_on_escape(dictation); });
      });
  if (!installed)
    log::error(log::target::kLib, "Failed to install Fn key tap: {}", installed.error());
}

}  // namespace

Result<void> set_up(shell::Shell& shell, const support::Paths& paths,
                    std::shared_ptr<updater::UpdateManager> updater,
                    const dictation::FlowContext& dictation) {
  // First, because the steps below report their failures through the log.
  if (auto sink = log::install_log_sink(log::SinkOptions{paths.log_file()}); !sink) return sink;
  if (auto tray = shell.install_tray(tray_options()); !tray) return tray;
  start_device_listener(shell);
  install_fn_key_tap(dictation);
  // Its page loads now, so that the first dictation's overlay shows it at once.
  if (auto prepared = dictation.dictation->prepare_overlay(shell); !prepared)
    log::error(log::target::kLib, "{}", prepared.error());
  // Ownership is handed over here, so updater must not be used afterwards.
  updater::UpdateManager::start_background_check(std::move(updater), shell);
  return success();
}

}  // namespace corvel::app
