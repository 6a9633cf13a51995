#pragma once
// Owner of the local inference server: at most one child process of the `mlx-audio` executable on
// a loopback port, and the one HTTP client through which every component speaks to it. Built once
// at start-up and shared; every method may be called from any worker thread (start and the
// requests block for as long as they take, so not from the main thread).
//
// Lock order (outermost first): the start order of serialize_starts(), then the process slot,
// then the configuration; the process slot before the output buffer.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "service/output_capture.h"
#include "service/pid_file.h"
#include "service/protocol_records.h"
#include "service/server_api.h"
#include "service/server_slot.h"
#include "service/service_config.h"
#include "service/service_events.h"
#include "service/timing.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/paths.h"
#include "support/result.h"

namespace corvel::shell {
class AppHandle;
}

namespace corvel::service {

// The folder the server and the programs it runs make their work files in, handed to it alone as
// TMPDIR; an error (there is no safe folder) refuses every start with it as E001. None: the server
// keeps our TMPDIR.
using ServerTempDir = std::optional<Result<std::filesystem::path>>;

class ServiceManager {
 public:
  // `folder` holds the PID file; by default the user's service data folder (see pid_folder()).
  // No server is started here.
  explicit ServiceManager(std::filesystem::path folder = pid_folder(support::resolve_paths()),
                          Timing timing = {}, ServerTempDir temp_dir = std::nullopt);
  // Ends the watchdogs and the held server.
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Starts a server for `config` and waits until it reports its model loaded, emitting
  // "service-loading" on the way and "service-status" when ready. The error text is the one the
  // pages see (E001 to E004, "Service already running", the port-range error).
  Result<void> start(shell::AppHandle& app, ServiceConfig config);
  // Kills the held server, if any, deletes the PID file and empties the configuration. Always
  // succeeds.
  Result<void> stop();
  // Never fails; its health request has a short limit of its own.
  ServiceStatus get_status();
  Result<bool> check_health(const std::string& base_url);

  // The configuration of the held server; none when no process is held. Its language model is
  // the one last loaded into it.
  std::optional<ServiceConfig> held_config();
  // Held across a whole start decision (stop, start, model load) so that two starts take turns
  // instead of refusing each other.
  [[nodiscard]] std::unique_lock<std::mutex> serialize_starts();

  // The requests to the running server; each fails with "Service not running" while no
  // configuration is held. The configuration is read under its lock, the request sent without.
  Result<TranscriptionResponse> transcribe(const std::string& audio_path,
                                           const TranscribeOptions& options = {});
  Result<AlignmentResponse> align(const std::string& audio_path, const std::string& text,
                                  const std::optional<std::string>& language);
  Result<PrepareResponse> prepare_wav(const std::string& audio_path);
  Result<std::string> process_streaming(const ProcessRequest& request, const EventHandler& handler);
  Result<ChatReply> chat_streaming(const ChatRequest& request, const EventHandler& handler);
  Result<void> load_llm(const std::string& model_path, const std::string& model_type);
  Result<void> unload_llm();
  Result<Json> get_llm_status();

 private:
  Result<ServerApi> running_server();
  void note_llm(std::optional<std::string> path, std::optional<std::string> type);
  // `call` on the running server, or "Service not running".
  template <class Call>
  auto with_server(Call call) -> decltype(call(std::declval<ServerApi&>()));

  // Steps of start().
  struct Launched {
    ServiceConfig config;  // with the port chosen
    pid_t pid;
  };
  Result<Launched> launch(shell::AppHandle& app, ServiceConfig config);
  // E001, no server started: reported and emitted; returns the message.
  std::string announce_launch_failure(shell::AppHandle& app, const std::string& description);
  Result<void> wait_until_ready(shell::AppHandle& app, const Launched& server,
                                std::uint64_t stops);
  Result<void> become_ready(shell::AppHandle& app, const Launched& server);
  Result<void> fail_on_exit(shell::AppHandle& app, const ServiceConfig& config,
                            runtime::ExitStatus status);
  Result<void> fail_on_lost_server(shell::AppHandle& app);
  Result<void> fail_on_load_timeout(shell::AppHandle& app, const ServiceConfig& config);
  Result<void> fail_on_no_answer(shell::AppHandle& app, const ServiceConfig& config,
                                 std::int32_t attempts,
                                 const std::string& last_error);
  std::optional<std::string> buffered_output();

  const std::filesystem::path pid_folder_;
  const Timing timing_;
  const ServerTempDir temp_dir_;
  std::shared_ptr<ServerSlot> slot_ = std::make_shared<ServerSlot>();  // process and config
  support::HttpClient client_;
  std::shared_ptr<OutputCapture> output_ = std::make_shared<OutputCapture>();

  // Ends the sleep of the start-up wait under way when a stop (or the end) comes: a start notes
  // the count of stops, and its sleeps end as soon as that count moves.
  std::uint64_t stops_so_far();
  // Sleeps one attempt interval; false when a stop came since `stops`.
  bool sleep_unless_stopped(std::uint64_t stops);
  void end_wait();
  std::mutex wait_mutex_;
  std::condition_variable wait_changed_;
  std::uint64_t stops_ = 0;  // guarded by wait_mutex_

  std::mutex starts_;  // see serialize_starts()
  std::mutex watchdogs_mutex_;
  std::vector<runtime::TaskHandle> watchdogs_;  // guarded by watchdogs_mutex_
};

}  // namespace corvel::service
