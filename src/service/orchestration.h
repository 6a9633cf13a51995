#pragma once
// When a server is started, kept or replaced: for a speech model (recording, dictation, file
// transcription, the start_service command) and for chat; and where the server executable is.
// Starts take turns (ServiceManager::serialize_starts), so overlapping ones end with the model
// last asked for running instead of refusing each other.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/guarded.h"
#include "service/service_manager.h"
#include "support/result.h"

namespace corvel::shell {
class AppHandle;
}

namespace corvel::service {

// The speech model the server was last started with; AppState's `current_model`.
using CurrentModel = runtime::Guarded<std::optional<std::string>>;

// What the orchestration uses of the application. Every member outlives the call.
struct ServiceContext {
  shell::AppHandle& app;
  ServiceManager& service;
  CurrentModel& current_model;
  std::filesystem::path model_cache_dir;  // models::get_cache_dir(paths)
  std::string mlx_audio_dev_path;         // BuildSettings::mlx_audio_dev_path
};

// Makes the server run `model_id`. Unknown and undownloaded models fail with E005; a server
// already running this model with it loaded is kept; any other held server (another model, a
// chat-only one) is stopped and a new one started with the aligner, when downloaded, and then the
// first downloaded language model loaded into it (a failed load is ignored).
Result<void> start_service_internal(const ServiceContext& context, const std::string& model_id,
                                    const std::optional<std::string>& language);

// What would lose its work if the running chat-only server were replaced now ("a chat answer");
// none when nothing would.
using ServerUse = std::function<std::optional<std::string>()>;

// The server for a file run, which never cuts another's work: a running speech server is used
// whatever model it runs; a running chat-only server is replaced by one of `model_id` with the
// chat's language model loaded beside it, unless `in_use` names what uses it (then that is the
// failure, "The server is busy with {}: ..."); without a running server as
// start_service_internal.
Result<void> start_service_for_file(const ServiceContext& context, const std::string& model_id,
                                    const std::optional<std::string>& language,
                                    const ServerUse& in_use);

// Starts a chat-only server unless one runs with its model loaded, then loads the language model.
Result<void> start_chat_service(const ServiceContext& context,
                                const std::optional<std::string>& model_id);

// Loads the language model `model_id` (or the first downloaded one) into the running server.
// Fails with "LLM model not found or not downloaded: {}" or "No LLM model downloaded".
Result<void> ensure_llm_loaded(ServiceManager& service,
                               const std::filesystem::path& model_cache_dir,
                               const std::optional<std::string>& model_id);

// "mlx-audio" next to the running executable when that exists, else `dev_path` unchecked.
std::string get_mlx_audio_path(const std::string& dev_path);

}  // namespace corvel::service
