/*
 * Decides whether the held server can serve a request or must give way to a new one, then starts
 * it and loads the models it needs. Speech requests first resolve the model to a catalog entry and
 * a folder, then take a turn, look at the held server and keep or replace it. A file run adds its
 * own rules for a running server and otherwise falls back to the ordinary speech start. Chat
 * starts from the server's status alone and ends by loading a language model. The current model
 * name is shared between calls, and a successful speech start sets it.
 */
#include "service/orchestration.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "models/model_folders.h"
#include "models/model_info.h"
#include "service/service_events.h"
#include "support/crash_reports.h"
#include "support/log.h"
#include "support/utf8.h"

namespace corvel::service {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kPreferredPort = 8443;
constexpr const char* kHost = "127.0.0.1";

std::string path_text(const fs::path& path) { return utf8::sanitize(path.string()); }

// Reports one failure in three places: the crash reports, the loading progress shown by the
// application, and the returned error. The message is moved in the last step, so that step has to
// stay last.
Error model_error(shell::AppHandle& app, std::string message, crash::Level level,
                  std::string detail) {
  crash::capture_message("[E005] " + message, level);
  emit_loading(app, ServiceLoadingProgress::error("E005", message, std::move(detail)));
  return fail(std::move(message));
}

// 1.-2. The catalog entry and its folder, or E005.
Result<std::pair<models::ModelInfo, fs::path>> downloaded_model(const ServiceContext& context,
                                                               const std::string& model_id) {
  auto available = models::get_available_models();
  const auto entry = std::find_if(available.begin(), available.end(),
                                  [&](const models::ModelInfo& model) { return model.id == model_id; });
  if (entry == available.end()) {
    return model_error(context.app, "Model not found: " + model_id, crash::Level::Error,
                       "Model ID '" + model_id + "' is not in the available models list");
  }
  auto folder = models::get_model_path(context.model_cache_dir, model_id);
  if (!folder) {
    // A folder that is there but cannot be read gets its own message, so that the user is sent to
    // its permissions and not to a needless download.
    if (auto unreadable = models::unreadable_model_folder(context.model_cache_dir, model_id)) {
      return model_error(context.app, *unreadable, crash::Level::Warning,
                         "Model '" + model_id + "' cannot be read; check its folder's permissions");
    }
    return model_error(context.app, "Model not downloaded: " + model_id, crash::Level::Warning,
                       "Model '" + model_id + "' needs to be downloaded first");
  }
  // Moving out of the entry is fine because the list is local and not read again.
  return std::pair{std::move(*entry), std::move(*folder)};
}

// 3. True when a server already runs this model with it loaded; otherwise any held server, a
// chat-only one included, is stopped so that the new start cannot be refused.
bool keep_running_server(const ServiceContext& context, const std::string& model_id) {
  // The lock lasts until this function returns, so it is released before start_speech sets the
  // same value.
  auto current = context.current_model.lock();
  if (current->has_value() && **current != model_id) {
    log::info(log::target::kLib, "Switching model from {} to {}", **current, model_id);
    (void)context.service.stop();
    return false;
  }
  const auto held = context.service.held_config();
  // A matching name proves little by itself: nothing here clears it when a server stops or when a
  // chat server takes over. The held configuration and the live status therefore have to agree
  // too.
  if (*current == model_id && held && !held->chat_only) {
    const ServiceStatus status = context.service.get_status();
    if (status.is_running && status.model_loaded) {
      log::info(log::target::kLib, "Service already running with model: {}", model_id);
      return true;
    }
  }
  // Reached when no name is recorded, when the held server is chat-only, or when the right server
  // is not running with its model loaded.
  if (held) (void)context.service.stop();
  return false;
}

ServiceConfig speech_config(const ServiceContext& context, const models::ModelInfo& model,
                            const fs::path& folder, const std::optional<std::string>& language) {
  ServiceConfig config;
  config.mlx_audio_path = get_mlx_audio_path(context.mlx_audio_dev_path);
  config.model_path = path_text(folder);
  config.model_type = model.model_type;
  config.port = kPreferredPort;
  config.host = kHost;
  config.language = language;
  // The aligner is optional; without it the field keeps its default and the server is started all
  // the same.
  if (const auto aligner = models::get_aligner_model_path(context.model_cache_dir)) {
    config.aligner_model_path = path_text(*aligner);
  }
  return config;
}

// No model path is set, since the language model is loaded by a separate call once the server is
// up.
ServiceConfig chat_config(const ServiceContext& context) {
  ServiceConfig config;
  config.mlx_audio_path = get_mlx_audio_path(context.mlx_audio_dev_path);
  config.model_type = "qwen3";
  config.port = kPreferredPort;
  config.host = kHost;
  config.chat_only = true;
  return config;
}

// The catalog's language model with this id, when downloaded.
std::optional<std::pair<models::ModelInfo, fs::path>> downloaded_llm(const fs::path& cache_dir,
                                                                    const std::string& model_id) {
  for (auto& model : models::get_available_models()) {
    // The category counts as well as the id, so the id of a speech model is treated like an
    // unknown one.
    if (model.id != model_id || model.category != models::ModelCategory::Llm) continue;
    auto folder = models::get_model_path(cache_dir, model.id);
    if (!folder) return std::nullopt;
    // The entry is moved out of the list being walked, which works because the function returns at
    // once.
    return std::pair{std::move(model), std::move(*folder)};
  }
  return std::nullopt;
}

// 4.-7. A new server for the model, with the aligner when it is downloaded. `llm` (path and type)
// is loaded with it; without one the first downloaded language model is loaded afterwards, and
// refinement works without it.
Result<void> start_speech(const ServiceContext& context, const std::string& model_id,
                          const std::pair<models::ModelInfo, fs::path>& model,
                          const std::optional<std::string>& language,
                          std::optional<std::pair<std::string, std::string>> llm) {
  ServiceConfig config = speech_config(context, model.first, model.second, language);
  // A language model handed in travels in the start configuration, so the separate load further
  // down is skipped.
  if (llm) {
    config.llm_model_path = llm->first;
    config.llm_model_type = llm->second;
  }
  auto started = context.service.start(context.app, std::move(config));
  // Returning here leaves the recorded name unchanged, so it does not claim a model whose start
  // failed.
  if (!started) return started;
  if (!llm) {
    if (const auto first = models::find_downloaded_llm(context.model_cache_dir)) {
      (void)context.service.load_llm(path_text(first->second), first->first.model_type);
    }
  }
  context.current_model.set(model_id);
  return success();
}

}  // namespace

Result<void> start_service_internal(const ServiceContext& context, const std::string& model_id,
                                    const std::optional<std::string>& language) {
  // 1.-2. A known, downloaded model.
  auto model = downloaded_model(context, model_id);
  // The model is checked before anything is stopped, so a wrong id fails without costing the user
  // the running server.
  if (!model) return std::move(model).take_error();
  // Held until the return, so that deciding about the old server and starting the new one form a
  // single step for other starts.
  const auto starts = context.service.serialize_starts();
  // 3. Keep or clear the running server.
  if (keep_running_server(context, model_id)) return success();
  return start_speech(context, model_id, *model, language, std::nullopt);
}

Result<void> start_service_for_file(const ServiceContext& context, const std::string& model_id,
                                    const std::optional<std::string>& language,
                                    const ServerUse& in_use) {
  auto model = downloaded_model(context, model_id);
  if (!model) return std::move(model).take_error();
  {
    // The block ends this turn before start_service_internal asks for its own; holding it across
    // that call could make the thread wait for itself.
    const auto starts = context.service.serialize_starts();
    const auto held = context.service.held_config();
    const ServiceStatus status = held ? context.service.get_status() : ServiceStatus{};
    // A server that is held but not running with its model loaded is no use for the file, so it is
    // left to the ordinary start, which stops it first.
    if (held && status.is_running && status.model_loaded) {
      if (!held->chat_only) {
        log::info(log::target::kLib, "File transcription uses the running server");
        // The language argument and the requested model have no effect here: the file is served
        // with whatever the server was started with.
        return success();
      }
      // Asked before the stop, so a refusal leaves the chat server and its work untouched.
      if (auto busy = in_use()) {
        return fail(fmt::format("The server is busy with {}: the file can be transcribed once "
                                "it has ended.",
                                *busy));
      }
      std::optional<std::pair<std::string, std::string>> llm;
      // Both the path and the type are needed. If either is absent, llm stays empty and
      // start_speech picks the first downloaded language model instead.
      if (held->llm_model_path && held->llm_model_type) {
        llm.emplace(*held->llm_model_path, *held->llm_model_type);
      }
      log::info(log::target::kLib, "Replacing the chat server by one for {}", model_id);
      (void)context.service.stop();
      return start_speech(context, model_id, *model, language, std::move(llm));
    }
  }
  return start_service_internal(context, model_id, language);
}

Result<void> start_chat_service(const ServiceContext& context,
                                const std::optional<std::string>& model_id) {
  const auto starts = context.service.serialize_starts();
  const ServiceStatus status = context.service.get_status();
  // Whether the server is chat-only is not asked: a speech server with its model loaded is used
  // for chat too and just gets the language model added.
  if (!status.is_running || !status.model_loaded) {
    auto started = context.service.start(context.app, chat_config(context));
    if (!started) return started;
  }
  // Runs for a fresh and for a reused server alike, with the turn still held.
  return ensure_llm_loaded(context.service, context.model_cache_dir, model_id);
}

// Takes no turn of its own, which lets start_chat_service call it while holding one.
Result<void> ensure_llm_loaded(ServiceManager& service, const fs::path& model_cache_dir,
                               const std::optional<std::string>& model_id) {
  std::optional<std::pair<models::ModelInfo, fs::path>> llm;
  if (model_id) {
    llm = downloaded_llm(model_cache_dir, *model_id);
    // A model asked for by name is not replaced by another downloaded one; the caller gets the
    // failure.
    if (!llm) return fail("LLM model not found or not downloaded: " + *model_id);
  } else {
    llm = models::find_downloaded_llm(model_cache_dir);
    if (!llm) return fail("No LLM model downloaded");
  }
  // The result of the load is passed on, unlike in start_speech: chat cannot do without the
  // language model.
  return service.load_llm(path_text(llm->second), llm->first.model_type);
}

std::string get_mlx_audio_path(const std::string& dev_path) {
  std::error_code error;
  // On Linux this link names the running binary, whatever the working directory is. The error code
  // form reports a failure without throwing, and the development path is used then.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error && executable.has_parent_path()) {
    const fs::path bundled = executable.parent_path() / "mlx-audio";
    // symlink_status looks at the entry itself and does not follow it, so a link named "mlx-audio"
    // counts as present even if its target is gone.
    if (fs::exists(fs::symlink_status(bundled, error))) {
      log::info(log::target::kLib, "Using bundled mlx-audio: {}", path_text(bundled));
      return path_text(bundled);
    }
  }
  log::info(log::target::kLib, "Using development mlx-audio: {}", dev_path);
  return dev_path;
}

}  // namespace corvel::service
