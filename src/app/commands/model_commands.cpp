/*
 * Binds the commands that list models, report on their folders, and download or delete them. Four
 * group functions fill the same table, and their handlers turn arguments into calls on the models
 * and diarization code, then wrap the outcome as Json. The cache folder is derived from the
 * context's paths on each call. Downloads, status and cancelling meet in two pieces of application
 * state, active_downloads and download_cancels.
 */
#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "diarization/speaker_models.h"
#include "models/hub_download.h"
#include "models/model_folders.h"
#include "models/model_info.h"
#include "support/build_settings.h"
#include "support/paths.h"
#include "support/utf8.h"

namespace corvel::app {

namespace {

using Context = CommandContext;
using Args = CommandArgs;

// Starts from an explicit array, so an empty list is sent as [] and not as null.
Json to_json_array(const std::vector<models::ModelInfo>& entries) {
  Json array = Json::array();
  for (const auto& entry : entries) array.push_back(models::to_json(entry));
  return array;
}

// Lets a call that yields no value serve a handler that must return Json: success becomes null and
// a failure passes through unchanged.
Result<Json> as_json(Result<void> result) {
  if (!result) return std::move(result).take_error();
  return Json(nullptr);
}

// The overload is picked by the type of the Result, so callers write as_json either way. Here the
// text is moved into a JSON string.
Result<Json> as_json(Result<std::string> result) {
  if (!result) return std::move(result).take_error();
  return Json(std::move(*result));
}

std::filesystem::path cache_dir(const CommandContext& context) {
  return models::get_cache_dir(context.paths);
}

// Hands a download the state's own active_downloads and download_cancels. get_model_status locks
// the first, while delete_model and cancel_download act on the second, so a download given other
// objects would be out of their reach.
models::HubDownloadContext hub_download(CommandContext& context) {
  return {context.app, cache_dir(context), context.settings.hub_base_url,
          context.state.active_downloads, context.state.download_cancels};
}

// These handlers leave the context unused: their answers depend on the model tables and, for the
// languages, on modelType, not on what has been downloaded.
void bind_catalog_commands(CommandTable& table) {
  table.bind("get_available_models", [](Context&, const Args&) -> Result<Json> {
    return to_json_array(models::get_available_models());
  });
  table.bind("get_aligner_model", [](Context&, const Args&) -> Result<Json> {
    return models::to_json(models::get_aligner_model());
  });
  table.bind("get_supported_models", [](Context&, const Args&) -> Result<Json> {
    return Json(models::get_supported_models());
  });
  table.bind("get_supported_languages", [](Context&, const Args& args) -> Result<Json> {
    return Json(models::get_supported_languages(args.string("modelType")));
  });
}

void bind_folder_commands(CommandTable& table) {
  table.bind("get_cache_directory", [](Context& context, const Args&) -> Result<Json> {
    // A folder name may hold bytes that are not valid UTF-8, which JSON text cannot carry, so the
    // path is sanitized first. The text sent can therefore differ from the real path.
    return Json(utf8::sanitize(cache_dir(context).string()));
  });
  table.bind("is_model_downloaded", [](Context& context, const Args& args) -> Result<Json> {
    return Json(models::is_model_downloaded(cache_dir(context), args.string("modelId")));
  });
  table.bind("is_aligner_downloaded", [](Context& context, const Args&) -> Result<Json> {
    // Only whether a path was found is told; the path itself is dropped.
    return Json(models::get_aligner_model_path(cache_dir(context)).has_value());
  });
  table.bind("get_model_status", [](Context& context, const Args&) -> Result<Json> {
    // The lock stays held while the folders are tested, so a download cannot start or end
    // halfway through the list.
    auto active = context.state.active_downloads->lock();
    Json lines = Json::array();
    for (const auto& line : models::get_all_model_status(cache_dir(context), *active)) {
      lines.push_back(models::to_json(line));
    }
    return lines;
  });
  table.bind("delete_model", [](Context& context, const Args& args) -> Result<Json> {
    // Makes the same call as cancel_download, but here a failure reaches the page.
    return as_json(models::cancel_and_delete(*context.state.download_cancels, cache_dir(context),
                                             args.string("modelId")));
  });
  table.bind("set_preferred_model", [](Context& context, const Args& args) -> Result<Json> {
    // The same preferred_model object is handed to the dictation flow by make_flow_context.
    context.state.preferred_model->set(args.string("modelId"));
    return Json(nullptr);
  });
}

void bind_download_commands(CommandTable& table) {
  table.bind("download_model", [](Context& context, const Args& args) -> Result<Json> {
    return as_json(
        models::download_model_with_aligner(hub_download(context), args.string("modelId")));
  });
  table.bind("download_aligner_model", [](Context& context, const Args&) -> Result<Json> {
    return as_json(models::download_aligner_model(hub_download(context)));
  });
  // Replies null whatever cancel_and_delete returns, so a page that needs to know about a failure
  // has to use delete_model.
  table.bind("cancel_download", [](Context& context, const Args& args) -> Result<Json> {
    (void)models::cancel_and_delete(*context.state.download_cancels, cache_dir(context),
                                    args.string("modelId"));
    return Json(nullptr);
  });
}

// Speaker models are kept apart from the others: they have their own folder from get_models_dir,
// not the cache folder, and are fetched from release_base_url, not hub_base_url. Their download is
// not given active_downloads or download_cancels.
void bind_speaker_model_commands(CommandTable& table) {
  table.bind("check_diarization_models", [](Context& context, const Args&) -> Result<Json> {
    return Json(diarization::check_diarization_models(diarization::get_models_dir(context.paths)));
  });
  table.bind("download_diarization_models", [](Context& context, const Args&) -> Result<Json> {
    return as_json(diarization::download_models(context.app,
                                                diarization::get_models_dir(context.paths),
                                                context.settings.release_base_url));
  });
}

}  // namespace

// The groups bind distinct names and do not depend on one another, so their order is free. A new
// command has to keep its name unique across all four.
void bind_model_commands(CommandTable& table) {
  bind_catalog_commands(table);
  bind_folder_commands(table);
  bind_download_commands(table);
  bind_speaker_model_commands(table);
}

}  // namespace corvel::app
