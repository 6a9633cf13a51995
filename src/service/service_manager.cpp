/*
 * Holds the server slot and turns calls into requests to the server in it. Requests go through
 * with_server, which builds a ServerApi from the held configuration and runs the call after the
 * configuration lock is released; load_llm and unload_llm then note their outcome in that
 * configuration. stop() empties the slot under the process lock and then moves the stop count,
 * which sleep_unless_stopped() watches. get_status() and held_config() take the process lock
 * first, so they wait for a stop under way.
 */
#include "service/service_manager.h"

#include "support/log.h"

namespace corvel::service {

namespace {}

ServiceManager::ServiceManager(std::filesystem::path folder, Timing timing, ServerTempDir temp_dir)
    : pid_folder_(std::move(folder)), timing_(timing), temp_dir_(std::move(temp_dir)) {}

ServiceManager::~ServiceManager() {
  end_wait();
  std::vector<runtime::TaskHandle> watchdogs;
  {
    std::lock_guard<std::mutex> guard(watchdogs_mutex_);
    // Takes the handles out so that the joins below run without the mutex.
    watchdogs.swap(watchdogs_);
  }
  // Every watchdog is asked to stop before the first join, so their endings overlap instead of
  // adding up.
  for (auto& watchdog : watchdogs) watchdog.request_stop();
  for (auto& watchdog : watchdogs) watchdog.join();
  (void)stop();
  // Comes after the kill and is bounded by the drain limit, so the destructor does not wait here
  // without end.
  output_->wait_for_readers(timing_.output_drain_limit);
}

Result<void> ServiceManager::stop() {
  {
    auto process = slot_->process.lock();
    // Empties the slot at once, but the process lock stays held through kill and wait, so no other
    // thread finds the slot empty while the old server is still ending.
    std::optional<runtime::Child> child = std::exchange(*process, std::nullopt);
    if (child) {
      log::info(log::target::kService, "Stopping MLX Audio service...");
      (void)child->kill();
      (void)child->wait();
    }
    // Also done when no child was held, so a leftover record goes too.
    remove_pid_record(pid_folder_);
    slot_->config.set(std::nullopt);
  }
  // After the slot is empty, so that the woken wait finds the stop.
  end_wait();
  return success();
}

std::uint64_t ServiceManager::stops_so_far() {
  std::lock_guard<std::mutex> guard(wait_mutex_);
  return stops_;
}

bool ServiceManager::sleep_unless_stopped(std::uint64_t stops) {
  std::unique_lock<std::mutex> lock(wait_mutex_);
  // wait_for returns the condition's value, hence the negation. Comparing counts also catches a
  // stop that came before the sleep: a start that noted 4 returns false at once when the count is
  // already 5.
  return !wait_changed_.wait_for(lock, timing_.health_attempt_interval,
                                 [&] { return stops_ != stops; });
}

void ServiceManager::end_wait() {
  {
    std::lock_guard<std::mutex> guard(wait_mutex_);
    ++stops_;
  }
  wait_changed_.notify_all();
}

ServiceStatus ServiceManager::get_status() {
  // Both locks stay held across the health request on purpose: the answer must describe one
  // server, not a stop or a new start that came between reading the slot and asking it. The
  // request's own short limit (Timing::health_timeout) bounds how long that holds others up.
  auto process = slot_->process.lock();
  auto config = slot_->config.lock();
  // The defaults: not running, port 0, no error.
  if (!process->has_value()) return {};
  if (!config->has_value()) return {false, false, 0, "No config"};
  const std::uint16_t port = (*config)->port;
  const auto health = check_health(base_url(**config));
  // A failed health request still reports the server as running, since the process is held; only
  // the model counts as not loaded, and the cause goes into the error.
  if (!health) return {true, false, port, health.error()};
  return {true, *health, port, std::nullopt};
}

Result<bool> ServiceManager::check_health(const std::string& base_url) {
  return ServerApi(client_, base_url).check_health(timing_.health_timeout);
}

std::optional<ServiceConfig> ServiceManager::held_config() {
  auto process = slot_->process.lock();
  if (!process->has_value()) return std::nullopt;
  // Copied while the process lock is held, so a stop() cannot empty the configuration between the
  // check and the copy.
  return slot_->config.get();
}

std::unique_lock<std::mutex> ServiceManager::serialize_starts() {
  return std::unique_lock<std::mutex>(starts_);
}

Result<ServerApi> ServiceManager::running_server() {
  auto config = slot_->config.lock();
  if (!config->has_value()) return fail("Service not running");
  // The result carries its own address, so it outlives the lock; a stop may still come before or
  // during the request.
  return ServerApi(client_, base_url(**config));
}

template <class Call>
auto ServiceManager::with_server(Call call) -> decltype(call(std::declval<ServerApi&>())) {
  auto server = running_server();
  // Passes the error on in the call's own result type, without running the call.
  if (!server) return std::move(server).take_error();
  return call(*server);
}

Result<TranscriptionResponse> ServiceManager::transcribe(const std::string& audio_path,
                                                         const TranscribeOptions& options) {
  return with_server([&](ServerApi& server) { return server.transcribe(audio_path, options); });
}

Result<AlignmentResponse> ServiceManager::align(const std::string& audio_path,
                                                const std::string& text,
                                                const std::optional<std::string>& language) {
  return with_server([&](ServerApi& server) { return server.align(audio_path, text, language); });
}

Result<PrepareResponse> ServiceManager::prepare_wav(const std::string& audio_path) {
  return with_server([&](ServerApi& server) { return server.prepare_wav(audio_path); });
}

Result<std::string> ServiceManager::process_streaming(const ProcessRequest& request,
                                                      const EventHandler& handler) {
  return with_server(
      [&](ServerApi& server) { return server.process_streaming(request, handler); });
}

Result<ChatReply> ServiceManager::chat_streaming(const ChatRequest& request,
                                                 const EventHandler& handler) {
  return with_server([&](ServerApi& server) { return server.chat_streaming(request, handler); });
}

// The held configuration also says which language model the server holds, so that a server
// started in its place can bring the same one.
void ServiceManager::note_llm(std::optional<std::string> path, std::optional<std::string> type) {
  auto config = slot_->config.lock();
  // A stop during the request has emptied the configuration, and there is nothing left to note it
  // in.
  if (!config->has_value()) return;
  (*config)->llm_model_path = std::move(path);
  (*config)->llm_model_type = std::move(type);
}

Result<void> ServiceManager::load_llm(const std::string& model_path,
                                      const std::string& model_type) {
  auto loaded =
      with_server([&](ServerApi& server) { return server.load_llm(model_path, model_type); });
  // After a failed load the earlier note stays as it was.
  if (loaded) note_llm(model_path, model_type);
  return loaded;
}

Result<void> ServiceManager::unload_llm() {
  auto unloaded = with_server([](ServerApi& server) { return server.unload_llm(); });
  // With both values absent, server_arguments() leaves out the language model flags for a server
  // started from this configuration.
  if (unloaded) note_llm(std::nullopt, std::nullopt);
  return unloaded;
}

Result<Json> ServiceManager::get_llm_status() {
  return with_server([](ServerApi& server) { return server.get_llm_status(); });
}

}  // namespace corvel::service
