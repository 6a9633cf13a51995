/*
 * Binds the commands that check for, download and install an update. Checking and downloading go
 * straight to the updater, but installing first passes refuse_while_busy, which looks at the
 * recording, the dictation, the tracked work and the tails in turn and reports the first it finds.
 */
#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "dictation/dictation_manager.h"
#include "shell/app_handle.h"
#include "streaming/streaming_manager.h"
#include "updater/update_manager.h"

namespace corvel::app {

namespace {

// Replacing the installed tree ends the process: whatever runs would be lost, and a record being
// processed would stay so for ever.
Result<void> refuse_while_busy(AppState& state) {
  bool recording = false;
  {
    // The streaming lock ends with this block, before the dictation session is locked, so the two
    // are not held together. A manager that does not exist counts as not recording.
    auto streaming = state.streaming->lock();
    if (*streaming) recording = (*streaming)->session()->lock()->is_recording;
  }
  if (recording) return fail("Cannot install the update while a recording is running");
  if (state.dictation && !state.dictation->session()->lock()->is_idle()) {
    return fail("Cannot install the update while a dictation is running");
  }
  std::optional<std::string> running = state.work_in_flight->running();
  // Tracked work is named first; the tail is mentioned only when there is none.
  if (!running && !state.tails_in_progress->lock()->empty()) running = "a tail re-transcription";
  if (running) return fail("Cannot install the update while " + *running + " is running");
  return success();
}

}  // namespace

void bind_updater_commands(CommandTable& table) {
  table.bind("check_for_updates", [](CommandContext& context, const CommandArgs&) -> Result<Json> {
    auto newer = context.state.updater->check_for_updates(context.app, /*silent=*/false);
    if (!newer) return std::move(newer).take_error();
    return Json(*newer);
  });
  table.bind("download_update", [](CommandContext& context, const CommandArgs&) -> Result<void> {
    return context.state.updater->download_update(context.app);
  });
  table.bind("install_update", [](CommandContext& context, const CommandArgs&) -> Result<void> {
    // A false value here means refused, despite the name: busy then holds the reason.
    if (auto busy = refuse_while_busy(context.state); !busy) {
      // The refusal goes out twice, as an event for whichever page shows the update status and as
      // the failure of this command.
      context.app.emit("update-status", Json{{"state", "error"}, {"error", busy.error()}});
      return busy;
    }
    return context.state.updater->install_update(context.app);
  });
}

}  // namespace corvel::app
