/*
 * Starts, stops and reports on recordings, and transcribes the tail left over after one. A start
 * checks the model, begins recording, then brings the server up in a background task, so audio is
 * captured while the server loads. A stop returns the finished result, or the one that task kept
 * when the server failed. Access to the streaming manager goes through its lock, and a generation
 * number ties the background task to its own recording.
 */
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "chinese/chinese.h"
#include "models/model_folders.h"
#include "runtime/task.h"
#include "service/orchestration.h"
#include "shell/app_handle.h"
#include "streaming/recording_tail.h"
#include "streaming/streaming_manager.h"
#include "streaming/temp_recordings.h"
#include "support/build_settings.h"
#include "support/log.h"
#include "support/paths.h"

namespace corvel::app {

namespace {

// Shared by start_streaming and finalize_recording_tail, so a live pass and its tail work with the
// same folders, download address and hesitation setting.
streaming::SessionResources session_resources(CommandContext& context) {
  return streaming::make_session_resources(context.paths, context.settings.release_base_url,
                                           context.state.remove_hesitations);
}

// Tests the id against the model list before looking on disk, so an unlisted id gives "Model not
// found" even if a folder of that name exists.
Result<void> check_model(const support::Paths& paths, const std::string& model_id) {
  bool known = false;
  for (const auto& model : models::get_available_models()) known = known || model.id == model_id;
  if (!known) return fail("Model not found: " + model_id);
  const auto cache = models::get_cache_dir(paths);
  if (!models::get_model_path(cache, model_id)) {
    // Asked only once no usable path was found. When it has a reason, that replaces the general
    // "Model not downloaded".
    if (auto unreadable = models::unreadable_model_folder(cache, model_id)) return fail(*unreadable);
    return fail("Model not downloaded: " + model_id);
  }
  return success();
}

// After start_streaming: the server for the model. On failure the recording it was started for
// (not one started since) is stopped with the start's failure as the reason its text is missing,
// and kept for the page, which collects it with stop_streaming and saves it as a failed
// transcription is saved. The start has told the pages why it failed, with its own code and
// detail; nothing is added over it.
void start_service_in_background(CommandContext& context, std::uint64_t recording,
                                 std::string model_id, std::optional<std::string> language) {
  // The task owns the cache path, dev_path, model id and language, because it runs on after the
  // command has returned. The app and the state are captured as addresses, so both must outlive
  // it.
  runtime::spawn("streaming-service", [app = &context.app, state = &context.state, recording,
                                       cache = models::get_cache_dir(context.paths),
                                       dev_path = context.settings.mlx_audio_dev_path,
                                       model_id = std::move(model_id),
                                       language = std::move(language)](std::stop_token) {
    const service::ServiceContext service{*app, *state->service, *state->current_model, cache,
                                          dev_path};
    // Runs without the streaming lock, so a recording can be stopped or its status read while the
    // server is still loading.
    auto started = service::start_service_internal(service, model_id, language);
    if (started) return;
    log::error(log::target::kLib, "Background service start failed: {}", started.error());
    // One lock covers noting the failure, stopping the recording and keeping its result. If it
    // were released in between, stop_streaming could find neither a running recording nor a kept
    // result.
    auto manager = state->streaming->lock();
    if (!*manager) return;
    (*manager)->note_service_failure(recording, started.error());
    // If the start for recording 4 fails after recording 5 has begun, 4 is what is passed, nothing
    // comes back, and 5 runs on.
    if (auto stopped = (*manager)->stop_recording_started_as(recording, *app)) {
      (*manager)->keep_unclaimed(std::move(*stopped));
    }
  });
}

// Success means that the recording runs, not that the server is up; a later server failure is
// handled by the background task.
Result<void> start_streaming(CommandContext& context, const CommandArgs& args) {
  const std::string model_id = args.string("modelId");
  if (auto checked = check_model(context.paths, model_id); !checked) return checked;
  const std::string language = args.string("language");
  // Set after check_model, so a refused model leaves the language and prompt as they were. They
  // stay changed if start_recording then fails.
  context.state.current_language->set(language);
  context.state.current_prompt->set(args.optional_string("prompt"));
  streaming::StreamingConfig config;
  config.language = language;
  config.device_id = args.optional_string("deviceId");
  config.prompt = args.optional_string("prompt");
  config.meeting_mode = args.optional_boolean("meetingMode").value_or(false);
  config.resources = session_resources(context);
  std::uint64_t recording = 0;
  {
    // The lock spans the start and the reading of the generation, so the number belongs to this
    // recording and not to one begun in between. It is released before the background task, which
    // may need it, is spawned.
    auto manager = context.state.streaming->lock();
    // Converts to seconds as a float, which keeps the fraction: 1500 ms becomes 1.5.
    config.interval_secs =
        std::chrono::duration<float>((*manager)->timing().pass_interval).count();
    if (auto started = (*manager)->start_recording(std::move(config), context.app); !started) {
      return started;
    }
    recording = (*manager)->recording_generation();
  }
  // The recording keeps the language as the page gave it, while the server gets the form that
  // model_language returns.
  start_service_in_background(context, recording, model_id, chinese::model_language(language));
  return success();
}

// Gives sizes and durations only, so the transcript itself stays out of the log. Durations are cut
// to one decimal: 12.34 is shown as 12.3s.
std::string segment_counts(const streaming::StopRecordingResult& result) {
  return fmt::format("local_text={}, local_segs={}, transcribed={:.1f}s | remote_text={}, "
                     "remote_segs={}, transcribed={:.1f}s",
                     result.text.size(), result.segments.size(), result.transcribed_duration,
                     result.remote_text.size(), result.remote_segments.size(),
                     result.remote_transcribed_duration);
}

// Keeps a missing list apart from an empty one: null gives "None", [] gives "Some(0)" and two
// segments give "Some(2)".
std::string option_count(const Json& segments) {
  return segments.is_null() ? std::string("None") : fmt::format("Some({})", segments.size());
}

Result<Json> stop_streaming(CommandContext& context, const CommandArgs&) {
  log::info(log::target::kLib, "[stop_streaming] Called");
  auto manager = context.state.streaming->lock();
  auto stopped = (*manager)->stop_recording(context.app);
  // Not recording: the core may have stopped it already, when its server did not come up.
  if (!stopped) {
    // The error from stop_recording is returned only if nothing was kept. A kept result takes its
    // place and is logged and sent like that of an ordinary stop.
    auto kept = (*manager)->take_unclaimed();
    if (!kept) return std::move(stopped).take_error();
    stopped = std::move(*kept);
  }
  log::info(log::target::kLib, "[stop_streaming] stop_recording returned: {}",
            segment_counts(*stopped));
  Json reply = streaming::stop_streaming_json(*stopped);
  log::info(log::target::kLib, "[stop_streaming] Returning: local_segs={}, remote_segs={}",
            option_count(reply["segments"]), option_count(reply["remoteSegments"]));
  return reply;
}

Result<void> finalize_recording_tail(CommandContext& context, const CommandArgs& args) {
  // The fields are filled by position. The two durations share a type, as do several of the texts,
  // so a swapped pair would still compile.
  const streaming::TailRequest request{
      args.string("recordId"),
      args.string("audioPath"),
      static_cast<float>(args.number("transcribedDuration")),
      static_cast<float>(args.number("totalDuration")),
      args.string("language"),
      args.string("existingText"),
      args.optional_string("speaker")};
  // refuse_while_busy looks at this same tails_in_progress, which is how a running tail holds back
  // an update.
  return streaming::finalize_tail_guarded(context.app, *context.state.tails_in_progress,
                                          *context.state.service, session_resources(context),
                                          request);
}

}  // namespace

void bind_streaming_commands(CommandTable& table) {
  table.bind("start_streaming", VoidCommandHandler(start_streaming));
  table.bind("stop_streaming", stop_streaming);
  table.bind("get_streaming_status", [](CommandContext& context, const CommandArgs&) -> Result<Json> {
    // The lock is a temporary that lives to the end of the full expression, so the status is both
    // read and converted under it.
    return streaming::to_json((*context.state.streaming->lock())->get_status());
  });
  table.bind("delete_temp_file", VoidCommandHandler([](CommandContext& context, const CommandArgs& args) {
    return streaming::delete_temp_file(context.paths.app_temp_dir(), args.string("filePath"));
  }));
  table.bind("finalize_recording_tail", VoidCommandHandler(finalize_recording_tail));
}

}  // namespace corvel::app
