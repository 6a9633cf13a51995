#pragma once
// The real-time transcription component: one manager for the life of the process, kept behind a
// mutex in the application state. It owns the one recording session every recording reuses,
// the slots of the microphone and system-audio recordings, and the signals through which a stop
// talks to the two transcription loops. Callers hold the application's streaming lock around
// every call. Lock order: that lock, then the session, then a recording slot.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "streaming/local_loop.h"
#include "streaming/loop_support.h"
#include "streaming/session_tasks.h"
#include "streaming/stop_result.h"
#include "streaming/streaming_config.h"
#include "streaming/streaming_events.h"
#include "streaming/streaming_session.h"
#include "support/result.h"

namespace corvel::service {
class ServiceManager;
}
namespace corvel::shell {
class AppHandle;
}

namespace corvel::streaming {

class StreamingManager {
 public:
  explicit StreamingManager(std::shared_ptr<service::ServiceManager> service, Timing timing = {});
  // Asks the session's tasks to end and waits for them.
  ~StreamingManager();
  StreamingManager(const StreamingManager&) = delete;
  StreamingManager& operator=(const StreamingManager&) = delete;

  // Set once at start-up, before the manager is shared.
  void set_dictation_hook(DictationHook hook) { dictation_ = std::move(hook); }
  const DictationHook& dictation_hook() const { return dictation_; }
  const Timing& timing() const { return timing_; }
  const SharedSession& session() const { return session_; }

  // Starts the microphone (and in meeting mode the system audio) recording and the session's
  // tasks; does not wait for the server. "Already recording", "Failed to create temp dir: {}",
  // or the recorder's message. `app` must outlive the manager.
  Result<void> start_recording(StreamingConfig config, shell::AppHandle& app);

  // Never fails.
  StreamingStatus get_status();

  // Stops the recorders, lets the loops make their final pass (each awaited at most
  // Timing::loop_done_limit), emits the final events and returns the session's result.
  // "Not recording" when nothing records.
  Result<StopRecordingResult> stop_recording(shell::AppHandle& app);

  // Which recording the session holds: changes at every start and once a stop has collected
  // its result.
  std::uint64_t recording_generation();
  // stop_recording, but only of the recording that `recording_generation` named: for work
  // started on behalf of one recording that may end after that recording was replaced.
  Result<StopRecordingResult> stop_recording_started_as(std::uint64_t generation,
                                                        shell::AppHandle& app);

  // The server the recording `generation` waits for will not come up, for `reason`: its loops
  // stop waiting, and its stop gives `reason` as the transcription failure. Nothing once that
  // recording has been collected.
  void note_service_failure(std::uint64_t generation, std::string reason);

  // A recording the core stopped on its own, kept until its starter collects it with
  // take_unclaimed() (a later one replaces it).
  void keep_unclaimed(StopRecordingResult result);
  std::optional<StopRecordingResult> take_unclaimed();

 private:
  Result<void> start_locked(StreamingConfig config, shell::AppHandle& app);
  Result<StopRecordingResult> stop(shell::AppHandle& app, std::optional<std::uint64_t> generation);
  void start_system_audio(StreamingSession& session, shell::AppHandle& app);
  void start_tasks(StreamingSession& session, shell::AppHandle& app,
                   const std::optional<std::string>& device);
  void spawn_task(const char* name, std::function<void(std::stop_token)> body);

  float stop_microphone(StreamingSession& session);
  void stop_system_audio(StreamingSession& session);
  void wait_for_loops(bool remote_channel);
  StopRecordingResult collect_result(bool meeting_mode);
  void emit_final_events(shell::AppHandle& app, const StopRecordingResult& result,
                         bool meeting_mode);
  void finish_refinement(StopRecordingResult& result);

  std::shared_ptr<service::ServiceManager> service_;
  const Timing timing_;
  SharedSession session_;
  RecordingSlot recording_handle_;
  SystemCaptureSlot system_recording_handle_;
  // Fresh for every recording; a stop uses those of the recording it stops.
  LoopSignals local_;
  LoopSignals remote_;
  DictationHook dictation_;
  // Orders the status timer's running statuses before a stop's final one (taken before the
  // session lock).
  std::shared_ptr<std::mutex> status_order_ = std::make_shared<std::mutex>();

  std::mutex unclaimed_mutex_;
  std::optional<StopRecordingResult> unclaimed_;  // guarded by unclaimed_mutex_

  std::mutex tasks_mutex_;
  std::vector<runtime::TaskHandle> tasks_;  // guarded by tasks_mutex_
};

}  // namespace corvel::streaming
