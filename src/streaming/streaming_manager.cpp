/*
 * Takes a recording from its start to its collected result. A start opens the recorders, renews
 * the one shared session and spawns tasks that work on it; a stop ends the recorders, wakes the
 * loops for a final pass and gathers what they left in the session. Tasks reach the session
 * through a SessionRef bound to the generation of their start, so raising that number shuts out
 * leftovers. A stop fixes the lengths under the session lock but waits for the loops without it,
 * since they need that lock to finish. Only after the result is collected is the generation
 * raised.
 */
#include "streaming/streaming_manager.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "service/service_manager.h"
#include "shell/app_handle.h"
#include "streaming/level_rules.h"
#include "streaming/remote_loop.h"
#include "streaming/temp_recordings.h"
#include "support/log.h"
#include "support/private_files.h"

namespace corvel::streaming {

namespace {

namespace fs = std::filesystem;

// Asked of the microphone recorder only; the system-audio capture reports its own rate, which
// stop_system_audio reads back.
constexpr std::uint32_t kSampleRate = 16000;

// Wall-clock time in whole seconds, used for file names; two starts within one second get the same
// value, and create_recording_file settles the clash.
std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void log_device(const std::optional<std::string>& device) {
  if (device) {
    log::info(log::target::kStreaming, "Using audio input device: {}", *device);
  } else {
    log::info(log::target::kStreaming, "Using system default audio input device");
  }
}

// A start's session made new for the recording at `path`.
void reset_session(StreamingSession& session, StreamingConfig config,
                   std::shared_ptr<const support::HeldFolder> folder, const std::string& recording) {
  session.is_recording = true;
  // Must come before the next line, which moves `folder` away.
  session.audio_path = folder->path() / recording;
  session.work_folder = std::move(folder);
  session.start_time = runtime::Clock::now();
  session.config = std::move(config);
  session.text.clear();
  session.remote_text.clear();
  session.refined_text.clear();
  session.segments.clear();
  session.remote_transcript = {};
  session.transcribed_duration = 0;
  session.transcription_error.clear();
  session.service_failure.clear();
  session.remote_transcribed_duration = 0;
  session.refined_until = 0;
  session.final_duration.reset();
  session.remote_final_duration.reset();
  session.remote_audio_path.reset();
  // From here no SessionRef of an earlier start matches. finish_refinement raises the number too,
  // so a first recording runs as 1, leaves 2 behind once collected, and the next one runs as 3.
  ++session.generation;
}

void create_speaker_tracker(StreamingSession& session) {
  auto tracker = diarization::SpeakerTracker::create(session.config.resources.speaker_models_dir);
  if (!tracker) {
    log::warn(log::target::kStreaming, "Speaker tracker unavailable: {}", tracker.error());
    // The session outlives its recordings, so a tracker kept from the previous one would carry its
    // speakers into this one. The recording itself goes on without a tracker.
    session.speaker_tracker.reset();
    return;
  }
  session.speaker_tracker.emplace(std::move(*tracker));
  log::info(log::target::kStreaming, "Speaker tracker initialized for streaming session");
}

// Fills gaps only: a speaker already set on a segment is kept.
void label_unlabelled(std::vector<service::AlignmentSegment>& segments, const char* speaker) {
  for (auto& segment : segments) {
    if (!segment.speaker) segment.speaker = speaker;
  }
}

}  // namespace

StreamingManager::StreamingManager(std::shared_ptr<service::ServiceManager> service, Timing timing)
    : service_(std::move(service)),
      timing_(timing),
      session_(std::make_shared<runtime::Guarded<StreamingSession>>()),
      recording_handle_(
          std::make_shared<runtime::Guarded<std::optional<recorder::RecordingHandle>>>()),
      system_recording_handle_(std::make_shared<
                               runtime::Guarded<std::unique_ptr<screen_capture::SystemAudioCapture>>>()) {}

StreamingManager::~StreamingManager() {
  std::vector<runtime::TaskHandle> tasks;
  {
    // The list is taken out under the mutex and joined without it. Every task is asked to stop
    // before the first join, so they wind down side by side instead of one after another.
    std::lock_guard<std::mutex> guard(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.request_stop();
  for (auto& task : tasks) task.join();
}

Result<void> StreamingManager::start_recording(StreamingConfig config, shell::AppHandle& app) {
  if (auto started = start_locked(std::move(config), app); !started) return started;
  // Emitted once the session lock is released: no session lock across an emission. The
  // caller's streaming lock still keeps a stop from coming between the start and these.
  app.emit(kTranscriptionUpdateEvent, to_json(TranscriptionUpdate{}));
  app.emit(kStatusEvent, to_json(StreamingStatus{true, 0.0f, std::nullopt}));
  return success();
}

Result<void> StreamingManager::start_locked(StreamingConfig config, shell::AppHandle& app) {
  // Held for the whole start, the system-audio start's wait for its thread included: a start
  // is one step to the tasks and to get_status, which wait for it.
  auto session = session_->lock();
  // Checked under the same lock that covers reset_session, so two starts cannot both pass. Every
  // failure up to the recorder's own start returns before the session is changed.
  if (session->is_recording) return fail("Already recording");
  auto folder = support::HeldFolder::open(config.resources.temp_dir);
  if (!folder) return fail("Failed to create temp dir: " + folder.error());
  auto name = create_recording_file(**folder, "recording", unix_seconds());
  if (!name) return std::move(name).take_error();
  const auto device = normalize_device_id(config.device_id);
  log::info(log::target::kStreaming, "Starting in-process recording to: {:?}",
            ((*folder)->path() / *name).string());
  log_device(device);
  auto recording = recorder::start_recording((*folder)->reach(*name), kSampleRate, device);
  if (!recording) {
    // create_recording_file has already made the file, so a failed start has to take it away
    // again.
    remove_work_file((*folder)->reach(*name));
    return std::move(recording).take_error();
  }
  // The slot is filled before start_tasks runs, because the audio-level task is handed this slot.
  recording_handle_->lock()->emplace(std::move(*recording));
  reset_session(*session, std::move(config), std::move(*folder), *name);
  create_speaker_tracker(*session);
  // Has to stand between the two: reset_session clears remote_audio_path, and start_tasks decides
  // by it whether a remote loop is needed. The mode is read from the session because `config` has
  // been moved into it.
  if (session->config.meeting_mode) start_system_audio(*session, app);
  start_tasks(*session, app, device);
  return success();
}

// A failure here is logged and not returned: the recording goes on with the microphone alone.
// remote_audio_path then stays empty, so no remote loop is started and a stop waits for none.
void StreamingManager::start_system_audio(StreamingSession& session, shell::AppHandle& app) {
  const support::HeldFolder& folder = *session.work_folder;
  auto name = create_recording_file(folder, "remote", unix_seconds());
  if (!name) {
    log::error(log::target::kStreaming, "[meeting] Failed to start system audio capture: {}",
               name.error());
    return;
  }
  const fs::path path = folder.path() / *name;
  log::info(log::target::kStreaming, "[meeting] Starting system audio capture to {:?}",
            path.string());
  auto capture = screen_capture::start_system_audio_capture(folder.reach(*name));
  if (!capture) {
    log::error(log::target::kStreaming, "[meeting] Failed to start system audio capture: {}",
               capture.error());
    remove_work_file(folder.reach(*name));
    return;
  }
  // Set only once the capture runs; this path is what marks the remote channel as present for
  // start_tasks and for a stop.
  session.remote_audio_path = path;
  *system_recording_handle_->lock() = std::move(*capture);
  // reset_session has already raised the generation, so this is the number of the new recording.
  SessionRef ref(session_, session.generation);
  spawn_task("remote-levels", [ref, slot = system_recording_handle_, &app,
                               timing = timing_](std::stop_token stop) {
    run_remote_level_task(ref, slot, app, timing, stop);
  });
}

void StreamingManager::start_tasks(StreamingSession& session, shell::AppHandle& app,
                                   const std::optional<std::string>& device) {
  const SessionRef ref(session_, session.generation);
  // Renewed before the loops get their copies. A loop left over from a stop that timed out keeps
  // the old signals, so its late "done" cannot pass for that of the new recording.
  local_ = LoopSignals{};
  remote_ = LoopSignals{};
  spawn_task("audio-levels", [ref, slot = recording_handle_, &app, device,
                              timing = timing_](std::stop_token stop) {
    run_audio_level_task(ref, slot, app, device, timing, stop);
  });
  LocalLoopInputs local{LoopContext{ref, service_, &app, local_, timing_}, dictation_,
                        session.config.resources};
  spawn_task("local-loop", [local = std::move(local)](std::stop_token stop) mutable {
    transcription_loop(std::move(local), stop);
  });
  // Tests the path and not the meeting mode, because the capture may have failed to start.
  if (session.remote_audio_path) {
    LoopContext remote{ref, service_, &app, remote_, timing_};
    spawn_task("remote-loop", [remote = std::move(remote)](std::stop_token stop) mutable {
      remote_transcription_loop(std::move(remote), stop);
    });
  }
  spawn_task("status-timer", [ref, &app, timing = timing_,
                              order = status_order_](std::stop_token stop) {
    run_status_timer(ref, app, *order, timing, stop);
  });
}

void StreamingManager::spawn_task(const char* name, std::function<void(std::stop_token)> body) {
  std::lock_guard<std::mutex> guard(tasks_mutex_);
  // Finished tasks are dropped at each spawn, so the list does not grow with the number of
  // recordings; those still running stay for the destructor to join.
  std::erase_if(tasks_, [](const runtime::TaskHandle& task) { return task.is_finished(); });
  tasks_.push_back(runtime::spawn(name, std::move(body)));
}

StreamingStatus StreamingManager::get_status() {
  auto session = session_->lock();
  // finish_refinement clears start_time, so after a completed stop the duration reads 0.
  return {session->is_recording, session->elapsed_seconds(), std::nullopt};
}

Result<StopRecordingResult> StreamingManager::stop_recording(shell::AppHandle& app) {
  return stop(app, std::nullopt);
}

// Without a generation it stops whatever is recording. With one, the comparison and the stop
// happen under a single lock, so the recording cannot be replaced in between; a mismatch gives the
// same error as no recording at all.
Result<StopRecordingResult> StreamingManager::stop(shell::AppHandle& app,
                                                   std::optional<std::uint64_t> generation) {
  bool meeting_mode = false;
  bool remote_channel = false;
  {
    auto session = session_->lock();
    if (!session->is_recording) return fail("Not recording");
    if (generation && session->generation != *generation) return fail("Not recording");
    meeting_mode = session->config.meeting_mode;
    // Noted now because the wait below runs without the lock. In meeting mode without a capture
    // this is false; waiting for a remote loop that was never started would use up the whole
    // limit.
    remote_channel = meeting_mode && session->remote_audio_path.has_value();
    float length = stop_microphone(*session);
    stop_system_audio(*session);
    // stop_microphone answers 0 when it has no length to give, and the clock then stands in: a
    // recorder error 12.5 seconds after the start yields about 12.5, not 0. Written as a negation,
    // the test also catches a NaN.
    if (!(length > 0)) length = session->elapsed_seconds();
    // Set in the same locked step as is_recording, so a task sees either a running recording or a
    // stopped one with its length fixed. The generation stays as it is, which lets the loops still
    // write their final pass.
    session->final_duration = length;
    session->is_recording = false;
  }
  wait_for_loops(remote_channel);
  StopRecordingResult result = collect_result(meeting_mode);
  // Sent before finish_refinement, so that waiting for a refinement does not hold back the final
  // text and status.
  emit_final_events(app, result, meeting_mode);
  finish_refinement(result);
  return result;
}

std::uint64_t StreamingManager::recording_generation() { return session_->lock()->generation; }

Result<StopRecordingResult> StreamingManager::stop_recording_started_as(std::uint64_t generation,
                                                                        shell::AppHandle& app) {
  return stop(app, generation);
}

void StreamingManager::note_service_failure(std::uint64_t generation, std::string reason) {
  SessionRef(session_, generation).with([&](StreamingSession& session) {
    // During a stop is_recording is already false but final_duration is set, so a reason can still
    // arrive for collect_result to pick up. Once finish_refinement has cleared final_duration, a
    // matching generation alone no longer lets a reason in.
    if (session.is_recording || session.final_duration) session.service_failure = std::move(reason);
  });
}

void StreamingManager::keep_unclaimed(StopRecordingResult result) {
  std::lock_guard<std::mutex> guard(unclaimed_mutex_);
  if (unclaimed_) log::warn(log::target::kStreaming, "A stopped recording nobody collected is replaced");
  unclaimed_ = std::move(result);
}

std::optional<StopRecordingResult> StreamingManager::take_unclaimed() {
  std::lock_guard<std::mutex> guard(unclaimed_mutex_);
  // Exchanged rather than moved out: a moved-from optional still counts as holding a value, and a
  // second call would hand over an emptied result.
  return std::exchange(unclaimed_, std::nullopt);
}

float StreamingManager::stop_microphone(StreamingSession&) {
  std::optional<recorder::RecordingHandle> handle;
  // The handle leaves the slot under a lock that lasts for this statement only, so the recorder is
  // stopped without holding the slot. Tasks that look afterwards find it empty.
  std::swap(handle, *recording_handle_->lock());
  if (!handle) {
    log::warn(log::target::kStreaming, "No microphone stream to stop");
    return 0.0f;
  }
  auto seconds = std::move(*handle).stop();
  if (!seconds) {
    log::error(log::target::kStreaming, "Error stopping recording: {}", seconds.error());
    // Zero stands for "length unknown" here; the caller then measures by the clock.
    return 0.0f;
  }
  log::info(log::target::kStreaming, "Recording stopped, duration: {:.1f}s", *seconds);
  return *seconds;
}

void StreamingManager::stop_system_audio(StreamingSession& session) {
  std::unique_ptr<screen_capture::SystemAudioCapture> capture;
  std::swap(capture, *system_recording_handle_->lock());
  if (!capture) return;
  capture->stop_internal();
  // Samples over rate gives seconds: 480000 samples at 48000 per second are 10. Read after the
  // stop, when the count is that of the finished file, and before the capture is released.
  const float length =
      static_cast<float>(capture->samples_in_stopped_file()) / static_cast<float>(capture->sample_rate());
  capture.reset();
  log::info(log::target::kStreaming, "[meeting] System audio stopped, duration: {:.1f}s", length);
  session.remote_final_duration = length;
}

void StreamingManager::wait_for_loops(bool remote_channel) {
  log::info(log::target::kStreaming,
            "[stop_recording] Notifying transcription loop for final pass...");
  // Both loops are woken before either is awaited, so their final passes overlap. The limits apply
  // one after the other, so in the worst case this method takes twice loop_done_limit.
  local_.wake->notify_one();
  if (remote_channel) remote_.wake->notify_one();
  if (local_.done->wait_for(timing_.loop_done_limit)) {
    log::info(log::target::kStreaming, "[stop_recording] Transcription loop finished final pass");
  } else {
    // No error for the caller: the stop goes on with the text and segments the loop has written so
    // far.
    log::warn(log::target::kStreaming,
              "[stop_recording] Timed out waiting for transcription loop to finish");
  }
  if (!remote_channel) return;
  if (remote_.done->wait_for(timing_.loop_done_limit)) {
    log::info(log::target::kStreaming, "[stop_recording] Remote transcription loop finished");
  } else {
    log::warn(log::target::kStreaming,
              "[stop_recording] Timed out waiting for remote transcription loop");
  }
}

StopRecordingResult StreamingManager::collect_result(bool meeting_mode) {
  auto session = session_->lock();
  StopRecordingResult result;
  result.audio_path = session->audio_path;
  result.transcribed_duration = session->transcribed_duration;
  result.remote_transcribed_duration = session->remote_transcribed_duration;
  // Segments are moved out and leave the session empty, while the texts are copied and stay until
  // the next start clears them.
  result.segments = std::exchange(session->segments, {});
  result.text = session->text;
  // A server that never came up outranks the loop's own last error.
  result.transcription_error =
      session->service_failure.empty() ? session->transcription_error : session->service_failure;
  result.remote_segments = std::move(std::exchange(session->remote_transcript, {}).segments());
  result.remote_text = session->remote_text;
  result.remote_audio_path = session->remote_audio_path;
  result.duration = session->final_duration.value_or(0.0f);
  result.remote_duration = session->remote_final_duration.value_or(0.0f);
  if (meeting_mode) {
    // Outside meeting mode, segments without a speaker keep none.
    label_unlabelled(result.segments, "local");
    label_unlabelled(result.remote_segments, "remote");
  }
  log::info(
      log::target::kStreaming,
      "[stop_recording] Final: local_text={}, local_segs={}, transcribed={:.1f}s, wav={:.1f}s | "
      "remote_text={}, remote_segs={}, transcribed={:.1f}s, wav={:.1f}s",
      result.text.size(), result.segments.size(), result.transcribed_duration, result.duration,
      result.remote_text.size(), result.remote_segments.size(), result.remote_transcribed_duration,
      result.remote_duration);
  return result;
}

void StreamingManager::emit_final_events(shell::AppHandle& app, const StopRecordingResult& result,
                                         bool meeting_mode) {
  const auto payload = [](const std::vector<service::AlignmentSegment>& segments) {
    // Without segments the payload has no list at all, rather than an empty one.
    return segments.empty() ? std::nullopt : std::optional(to_payloads(segments));
  };
  app.emit(kTranscriptionUpdateEvent,
           to_json(TranscriptionUpdate{result.text, true, result.duration, payload(result.segments)}));
  if (meeting_mode) {
    app.emit(kRemoteTranscriptionUpdateEvent,
             to_json(TranscriptionUpdate{result.remote_text, true, result.remote_duration,
                                         payload(result.remote_segments)}));
  }
  // After any running status a timer tick read before the stop: never followed by one.
  std::lock_guard<std::mutex> order(*status_order_);
  app.emit(kStatusEvent, to_json(StreamingStatus{false, result.duration, std::nullopt}));
}

void StreamingManager::finish_refinement(StopRecordingResult& result) {
  runtime::TaskHandle refinement;
  {
    auto session = session_->lock();
    session->start_time.reset();
    session->final_duration.reset();
    session->remote_final_duration.reset();
    session->remote_audio_path.reset();
    // The handle is taken out so that the wait below runs without the session lock, which a
    // refinement needs to store its text. The fields cleared above were copied by collect_result
    // beforehand.
    std::swap(refinement, session->refine_task);
  }
  // The handle is not valid when no refinement is in place, and then there is nothing to wait for.
  if (refinement.valid() && !refinement.join_for(timing_.refine_limit)) {
    log::warn(log::target::kStreaming,
              "[stop_recording] Refinement still running, keeping the raw text");
  }
  auto session = session_->lock();
  // The recording is collected: nothing of it (a late refinement, a loop that timed out)
  // writes into the session any more.
  ++session->generation;
  // Read after the wait, so a refinement that ended within the limit is included. After a timeout
  // these hold whatever had been stored until then, with refined_until telling how many seconds
  // the text covers.
  result.refined_until = session->refined_until;
  result.refined_text = std::exchange(session->refined_text, {});
}

}  // namespace corvel::streaming
