#include "dictation/dictation_flow.h"

#include <filesystem>

#include "chinese/chinese.h"
#include "dictation/dictation_events.h"
#include "dictation/dictation_history.h"
#include "dictation/dictation_manager.h"
#include "dictation/dictation_refine.h"
#include "models/model_folders.h"
#include "runtime/task.h"
#include "service/orchestration.h"
#include "shell/app_handle.h"
#include "streaming/recording_tail.h"
#include "streaming/streaming_manager.h"
#include "support/log.h"
#include "support/utf8.h"

namespace corvel::dictation {

namespace {

constexpr const char* kNoModel =
    "No model selected. Please select a model in the main window first.";
constexpr const char* kWhereModelsAre =
    "Speech models are downloaded in Settings, under Speech Recognition.";

void emit_status(const FlowContext& context, bool active, std::string message) {
  context.app->emit(kStatusEvent,
                    to_json(DictationStatusEvent{active, std::nullopt, std::move(message)}));
}

streaming::SessionResources resources(const FlowContext& context) {
  return streaming::make_session_resources(context.paths, context.release_base_url,
                                           context.settings.remove_hesitations);
}

struct RecordingChoice {
  std::string language;
  std::optional<std::string> device_id;
  std::optional<std::string> prompt;
};

// The recording's generation in the streaming manager.
Result<std::uint64_t> start_recording(const FlowContext& context, const RecordingChoice& choice) {
  streaming::StreamingConfig config;
  config.language = choice.language;
  config.device_id = choice.device_id;
  config.prompt = choice.prompt;
  config.meeting_mode = false;
  config.resources = resources(context);
  auto manager = context.streaming->lock();
  config.interval_secs = std::chrono::duration<float>((*manager)->timing().pass_interval).count();
  if (auto started = (*manager)->start_recording(std::move(config), *context.app); !started) {
    return std::move(started).take_error();
  }
  return (*manager)->recording_generation();
}

// A recording nobody keeps: the history has not copied it, so nothing else would delete it.
void delete_recording(const std::optional<std::filesystem::path>& audio) {
  if (!audio) return;
  std::error_code ignored;
  std::filesystem::remove(*audio, ignored);
}

// Stops the recording and deletes it.
void discard_recording(const FlowContext& context) {
  auto manager = context.streaming->lock();
  auto stopped = (*manager)->stop_recording(*context.app);
  if (stopped) delete_recording(stopped->audio_path);
}

// The dictation `ticket` names still records: not stopped, cancelled or ended.
bool still_recording(const FlowContext& context, Ticket ticket) {
  return context.dictation->is_current(ticket) && context.dictation->session()->lock()->is_active;
}

// Which way a dictation came: the hotkey (and the tray) or a command.
enum class Caller { Hotkey, Command };

// A dictation under way: its ticket and its recording's generation.
struct Started {
  Ticket ticket = 0;
  std::uint64_t recording = 0;
};

Result<std::string> finish_session(const FlowContext& context, Caller caller,
                                   std::optional<Ticket> only = std::nullopt);

// The server for the dictation's model; while it loads, the user already speaks. When it does not
// come up, the dictation ends as one whose transcription failed: its speech kept as a record
// that says why, the reason in the overlay, nothing pasted. Only the dictation the server was
// started for: once it was cancelled, the recording belongs to whatever came after it.
void start_service_task(const FlowContext& context, std::string model_id,
                        std::optional<std::string> language, Started started, Caller caller) {
  runtime::spawn("dictation_service", [context, model_id = std::move(model_id),
                                       language = std::move(language), started,
                                       caller](std::stop_token) {
    const service::ServiceContext service{*context.app, *context.service,
                                          *context.settings.current_model,
                                          models::get_cache_dir(context.paths),
                                          context.mlx_audio_dev_path};
    auto result = service::start_service_internal(service, model_id, language);
    if (result) return;
    log::error(log::target::kLib, "Background service start failed for dictation: {}",
               result.error());
    {
      auto starts = context.dictation->hold_starts();
      auto manager = context.streaming->lock();
      if (!context.dictation->is_current(started.ticket)) return;
      (*manager)->note_service_failure(started.recording, result.error());
    }
    // Stopped by the user meanwhile, its finish takes the reason from the recording.
    (void)finish_session(context, caller, started.ticket);
  });
}

void start_tail_task(const FlowContext& context, streaming::TailRequest request) {
  runtime::spawn("dictation_tail", [context, request = std::move(request)](std::stop_token) {
    auto done = streaming::finalize_tail_guarded(*context.app, *context.tails_in_progress,
                                                 *context.service, resources(context), request);
    if (!done)
      log::error(log::target::kLib, "[dictation_tail] finalize_tail_guarded failed: {}",
                 done.error());
  });
}

std::optional<std::string> choose_model(const FlowContext& context) {
  auto current = context.settings.current_model->lock();
  if (*current) return *current;
  auto preferred = context.settings.preferred_model->lock();
  return *preferred;
}

streaming::StopRecordingResult stop_recording(const FlowContext& context) {
  auto manager = context.streaming->lock();
  auto stopped = (*manager)->stop_recording(*context.app);
  if (stopped) return std::move(*stopped);
  log::error(log::target::kLib, "Failed to stop streaming: {}", stopped.error());
  return {};
}

// What the countdown receives: the final text, or why there is none.
struct FinishedText {
  std::string text;
  std::optional<std::string> failure;  // transcription failed: nothing to paste
};

// A recording whose transcript is empty because transcription failed, not because nobody spoke.
std::optional<std::string> transcription_failure(const streaming::StopRecordingResult& result) {
  if (!utf8::trim(result.text).empty() || result.transcription_error.empty() || !result.audio_path)
    return std::nullopt;
  return result.transcription_error;
}

// Refinement, and the save when auto-save is on. A dictation whose transcription failed is
// saved whatever the setting, with the reason: the speech is the user's and exists nowhere else.
FinishedText finish_text(const FlowContext& context, const streaming::StopRecordingResult& result) {
  const std::string language = context.settings.current_language->get();
  const std::string model_id = context.settings.current_model->get().value_or("unknown");
  const bool remove_hesitations = context.settings.remove_hesitations->get();
  const RefineContext refine{*context.app, context.service, models::get_cache_dir(context.paths),
                             context.refine_limit};
  const std::string final_text = refine_text_if_available(
      refine, RefineRequest{result.text, result.segments, language, result.refined_text,
                            result.refined_until, remove_hesitations});
  const std::optional<std::string> failure = transcription_failure(result);
  const bool saved_as_set =
      context.settings.dictation_auto_save->get() && !utf8::trim(result.text).empty();
  if (!(saved_as_set || failure) || !context.history) {
    delete_recording(result.audio_path);
    return {final_text, failure};
  }
  std::optional<std::string> audio;
  if (result.audio_path) audio = result.audio_path->string();
  const SavedDictation saved = save_dictation_to_history(
      *context.history, context.paths,
      DictationRecording{result.text, final_text, result.segments, language, model_id, audio,
                         result.transcribed_duration, result.duration, failure});
  context.app->emit(kHistoryUpdatedEvent, nullptr);
  if (saved.tail_audio_path) {
    start_tail_task(context, {saved.record_id, *saved.tail_audio_path, saved.transcribed_duration,
                              saved.recorded_duration, language, result.text, std::nullopt});
  }
  return {final_text, failure};
}

// A failure is shown for the countdown even when the text would be pasted at once: otherwise the
// overlay would close without a word.
CountdownRequest countdown(const FlowContext& context, FinishedText finished, Ticket ticket,
                           bool clear_processing) {
  const bool skip = !context.settings.review_countdown->get() && !finished.failure;
  return CountdownRequest{std::move(finished.text), skip,
                          context.settings.auto_copy_clipboard->get(), ticket, clear_processing,
                          std::move(finished.failure)};
}

// Waits for a start in progress, so that a stop never falls between its two halves. With `only`,
// nothing but that dictation is stopped.
Result<Ticket> stop_session(const FlowContext& context, std::optional<Ticket> only) {
  auto starts = context.dictation->hold_starts();
  if (only && !still_recording(context, *only)) return fail("Dictation not active");
  return context.dictation->stop();
}

// The start both ways share: the manager's start and the recording's under the start lock, and a
// recording that does not start cancels the dictation. The hotkey's dictation takes Escape, and
// its refused starts are logged here (a command replies with them).
Result<Started> start_session(const FlowContext& context, const RecordingChoice& choice,
                              Caller caller) {
  Desktop& desktop = context.dictation->desktop();
  auto starts = context.dictation->hold_starts();
  auto started = context.dictation->start(*context.app, *context.streaming);
  if (!started) {
    if (caller == Caller::Command) return std::move(started).take_error();
    // A second press while the first one's dictation starts is dropped, not a failure.
    if (started.error() == kAlreadyActive) {
      log::info(log::target::kLib, "Dictation already active, press ignored");
    } else {
      log::error(log::target::kLib, "Failed to start dictation: {}", started.error());
    }
    return std::move(started).take_error();
  }
  if (caller == Caller::Hotkey) desktop.set_dictation_active(true);
  auto recording = start_recording(context, choice);
  if (!recording) {
    log::error(log::target::kLib, "Failed to start recording for dictation: {}", recording.error());
    if (caller == Caller::Hotkey) desktop.set_dictation_active(false);
    context.dictation->cancel(*context.app);
    return std::move(recording).take_error();
  }
  return Started{*started, *recording};
}

// The finish both ways share: the session stopped, the recording stopped, the text refined and
// saved, then the countdown (or the paste). The final text, or the stop's failure.
Result<std::string> finish_session(const FlowContext& context, Caller caller,
                                   std::optional<Ticket> only) {
  if (only && !still_recording(context, *only)) return fail("Dictation not active");
  emit_status(context, true, "Processing...");
  auto ticket = stop_session(context, only);
  if (!ticket) return std::move(ticket).take_error();
  const streaming::StopRecordingResult result = stop_recording(context);
  if (caller == Caller::Hotkey)
    log::info(log::target::kLib, "Dictation stopped, {} chars", result.text.size());
  FinishedText finished = finish_text(context, result);
  std::string final_text = finished.text;
  if (caller == Caller::Hotkey)
    log::info(log::target::kLib, "Entering countdown with {} chars", final_text.size());
  // Escape stays with the dictation until it is pasted or reset (the manager gives it back). The
  // command's dictation keeps its processing flag until then.
  context.dictation->enter_countdown(
      *context.app, countdown(context, std::move(finished), *ticket, caller == Caller::Hotkey));
  return final_text;
}

// A press that cannot start a dictation says why in the overlay, as a failed dictation does:
// the reason for the countdown, nothing recorded or pasted.
void show_refusal(const FlowContext& context, const std::string& reason) {
  Ticket ticket = 0;
  {
    auto starts = context.dictation->hold_starts();
    auto started = context.dictation->start(*context.app, *context.streaming);
    if (!started) return;
    ticket = *started;
    // Escape closes it, as it closes any dictation's countdown.
    context.dictation->desktop().set_dictation_active(true);
  }
  if (!stop_session(context, ticket)) return;
  context.dictation->enter_countdown(
      *context.app, CountdownRequest{"", false, false, ticket, true, reason});
}

void start_from_toggle(const FlowContext& context) {
  Desktop& desktop = context.dictation->desktop();
  if (!desktop.accessibility_trusted(false)) {
    log::warn(log::target::kLib, "Accessibility permission not granted, requesting...");
    (void)desktop.accessibility_trusted(true);
    return;
  }
  const std::optional<std::string> model = choose_model(context);
  if (!model) {
    log::error(log::target::kLib, "No model selected for dictation");
    emit_status(context, false, kNoModel);
    show_refusal(context, std::string(kNoModel) + " " + kWhereModelsAre);
    return;
  }
  const RecordingChoice choice{context.settings.current_language->get(), std::nullopt,
                               context.settings.current_prompt->get()};
  auto started = start_session(context, choice, Caller::Hotkey);
  if (!started) return;
  start_service_task(context, *model, chinese::model_language(choice.language), *started,
                     Caller::Hotkey);
}

}  // namespace

void toggle_dictation(const FlowContext& context) {
  DictationSession flags;
  {
    auto session = context.dictation->session()->lock();
    flags = *session;
  }
  if (flags.is_processing || flags.is_pasting) {
    log::info(log::target::kLib, "Global shortcut: ignoring, dictation is processing/refining");
  } else if (flags.is_copy_mode) {
    log::info(log::target::kLib, "Global shortcut: closing copy mode overlay");
    context.dictation->desktop().set_dictation_active(false);
    context.dictation->cancel(*context.app);
  } else if (flags.is_countdown) {
    log::info(log::target::kLib, "Global shortcut: confirming dictation (inject now)");
    context.dictation->desktop().set_dictation_active(false);
    if (auto injected = context.dictation->auto_inject(*context.app); !injected) {
      log::error(log::target::kLib, "Failed to auto-inject: {}", injected.error());
    }
  } else if (flags.is_active) {
    log::info(log::target::kLib, "Global shortcut: stopping dictation");
    if (auto finished = finish_session(context, Caller::Hotkey); !finished) {
      log::error(log::target::kLib, "Failed to stop dictation: {}", finished.error());
      context.dictation->set_processing(false);
    }
  } else {
    log::info(log::target::kLib, "Global shortcut: starting dictation");
    start_from_toggle(context);
  }
}

Result<void> start_dictation(const FlowContext& context, const StartDictationArgs& args) {
  auto started = start_session(
      context, RecordingChoice{args.language, args.device_id, args.prompt}, Caller::Command);
  if (!started) return std::move(started).take_error();
  start_service_task(context, args.model_id, chinese::model_language(args.language), *started,
                     Caller::Command);
  log::info(log::target::kLib, "Dictation started successfully");
  return success();
}

Result<std::string> stop_dictation(const FlowContext& context) {
  return finish_session(context, Caller::Command);
}

void cancel_dictation(const FlowContext& context) {
  context.dictation->desktop().set_dictation_active(false);
  discard_recording(context);
  context.dictation->cancel(*context.app);
}

void cancel_on_escape(const FlowContext& context) {
  log::info(log::target::kLib, "ESC pressed during dictation: cancelling");
  cancel_dictation(context);
}

}  // namespace corvel::dictation
