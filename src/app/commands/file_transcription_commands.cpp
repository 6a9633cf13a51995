/*
 * Binds the commands that work on audio files: transcription in one answer or with events,
 * alignment, speaker separation and file facts. Both transcription commands read their options
 * first, register the work as running, then run with a job context that can start the speech
 * service on demand. The other commands call their operation directly, with no job context.
 */
#include <filesystem>

#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "diarization/offline_diarization.h"
#include "diarization/speaker_models.h"
#include "file_transcription/file_info.h"
#include "file_transcription/file_job.h"
#include "file_transcription/one_shot.h"
#include "models/model_folders.h"
#include "service/orchestration.h"
#include "service/service_manager.h"
#include "streaming/streaming_manager.h"
#include "support/build_settings.h"
#include "support/paths.h"

namespace corvel::app {

namespace {

namespace ft = file_transcription;

// Gathers what a file job needs from the command context. The result refers back to that context,
// so it must not be used after the command call ends.
ft::JobContext job_context(CommandContext& context) {
  auto cache = models::get_cache_dir(context.paths);
  // context is captured by reference and cache by copy. The function is only built here; the
  // service is started when the job calls it.
  ft::StartService start = [&context, cache](const std::string& model_id,
                                             const std::optional<std::string>& language) {
    const service::ServiceContext service{context.app, *context.state.service,
                                          *context.state.current_model, cache,
                                          context.settings.mlx_audio_dev_path};
    // A chat-only server may be replaced only while nothing uses it: no answer of the language
    // model, no recording or dictation waiting for its own server.
    const service::ServerUse in_use = [&context]() -> std::optional<std::string> {
      // Returns the name of what is using the server, or none when it is free. Running work is
      // asked about first, so the streaming lock is not taken when that already gives an answer.
      if (auto task = context.state.work_in_flight->running_task()) return task;
      auto streaming = context.state.streaming->lock();
      // There may be no streaming manager yet, so that is tested before its status is read.
      if (*streaming && (*streaming)->get_status().is_recording) return "a recording";
      return std::nullopt;
    };
    return service::start_service_for_file(service, model_id, language, in_use);
  };
  return ft::JobContext{context.app,
                        *context.state.service,
                        std::move(start),
                        cache,
                        diarization::get_models_dir(context.paths),
                        {context.paths.app_temp_dir()},
                        context.paths.app_temp_dir()};
}

// The table row gives options as Value, so its inner form is first checked here. The command name
// in the message is fixed, which makes this helper fit for transcribe_file alone.
Result<ft::TranscriptionOptions> options_of(const CommandArgs& args) {
  auto options = ft::read_transcription_options(args.json("options"));
  if (!options) {
    return fail("invalid args `options` for command `transcribe_file`: " + options.error());
  }
  return options;
}

Result<void> transcribe_file_streaming(CommandContext& context, const CommandArgs& args) {
  auto options = ft::read_transcription_options(args.json("options"));
  if (!options) {
    return fail("invalid args `options` for command `transcribe_file_streaming`: " +
                options.error());
  }
  // Declared after the options check, so a refused call is never registered. The scope needs a
  // name: it then lasts until the return expression has finished, where an unnamed temporary would
  // end at this line.
  const WorkInFlight::Scope running(*context.state.work_in_flight, "a file transcription");
  return ft::transcribe_file_streaming(job_context(context), args.string("filePath"), *options);
}

Result<Json> transcribe_file(CommandContext& context, const CommandArgs& args) {
  auto options = options_of(args);
  if (!options) return std::move(options).take_error();
  const WorkInFlight::Scope running(*context.state.work_in_flight, "a file transcription");
  return ft::transcribe_file(job_context(context), args.string("filePath"), *options);
}

Result<Json> diarize_audio(CommandContext& context, const CommandArgs& args) {
  std::optional<std::int32_t> speakers;
  // Without a count, speakers stays empty and the task receives none, which is distinct from a
  // count of zero.
  if (auto count = args.optional_integer("numSpeakers")) {
    speakers = static_cast<std::int32_t>(*count);
  }
  auto task = diarization::run_diarization_task(diarization::get_models_dir(context.paths),
                                                args.string("path"), speakers);
  // Two results are nested: the outer one says whether the task ran, the inner one whether
  // diarization succeeded. Only the outer failure gets the prefix; the inner error goes out as it
  // is.
  if (!task) return fail("Diarization task failed: " + task.error());
  if (!*task) return std::move(*task).take_error();
  // The first star opens the outer result, the second the inner one; both were tested above.
  return diarization::to_json(**task);
}

}  // namespace

void bind_file_transcription_commands(CommandTable& table) {
  // A plain function is wrapped here because it returns no value, while transcribe_file below
  // already returns JSON.
  table.bind("transcribe_file_streaming", VoidCommandHandler(transcribe_file_streaming));
  table.bind("transcribe_file", transcribe_file);
  table.bind("align_audio", [](CommandContext& context, const CommandArgs& args) -> Result<Json> {
    return ft::align_audio(*context.state.service, args.string("filePath"), args.string("text"),
                           args.optional_string("language"));
  });
  table.bind("diarize_audio", diarize_audio);
  table.bind("get_file_info", [](CommandContext&, const CommandArgs& args) -> Result<Json> {
    auto info = ft::get_file_info(args.string("filePath"));
    if (!info) return std::move(info).take_error();
    return ft::to_json(*info);
  });
}

}  // namespace corvel::app
