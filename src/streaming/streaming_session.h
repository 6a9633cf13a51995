#pragma once
// The one recording session the manager reuses for every recording, and a task's hold on it.
// Lock order: the application's streaming lock, then this session, then a recording slot.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "diarization/speaker_tracker.h"
#include "runtime/guarded.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "service/protocol_records.h"
#include "streaming/streaming_config.h"
#include "streaming/transcript.h"
#include "support/private_files.h"

namespace corvel::streaming {

struct StreamingSession {
  bool is_recording = false;
  std::optional<runtime::Clock::time_point> start_time;
  std::optional<std::filesystem::path> audio_path;
  std::string text;
  std::vector<service::AlignmentSegment> segments;
  StreamingConfig config;
  std::optional<diarization::SpeakerTracker> speaker_tracker;
  std::string refined_text;
  double refined_until = 0;          // seconds of recording refined_text covers
  runtime::TaskHandle refine_task;   // the one chunk refinement in flight (or finished)
  float transcribed_duration = 0;    // seconds
  std::string transcription_error;   // the local loop's last failure to transcribe; empty when none
  // Why the server this recording waits for never came up; empty while it may still. The loops
  // then wait for it no longer, and the stop gives it as the reason for a missing text.
  std::string service_failure;
  std::optional<float> final_duration;
  std::optional<std::filesystem::path> remote_audio_path;
  std::string remote_text;
  Transcript remote_transcript;  // the system audio's segments, merged window by window
  float remote_transcribed_duration = 0;
  std::optional<float> remote_final_duration;
  // The folder of the recordings and their work files, held from the start: the loops write
  // and read through it, never through a folder swapped in under its name.
  std::shared_ptr<const support::HeldFolder> work_folder;
  // Counts the starts. A task writes and emits only while this is the recording it was started
  // for, so a loop left over from a stop that timed out cannot touch the next recording.
  std::uint64_t generation = 0;

  // Seconds since start_time; 0 without one.
  float elapsed_seconds() const;
  // final_duration when set, else the elapsed seconds.
  float current_duration() const;
  // A recording of this session as the loops open it: through the held work folder.
  std::filesystem::path held_path(const std::filesystem::path& recording) const;
};

using SharedSession = std::shared_ptr<runtime::Guarded<StreamingSession>>;

// A task's hold on the session for the recording it was started for.
class SessionRef {
 public:
  SessionRef(SharedSession session, std::uint64_t generation)
      : session_(std::move(session)), generation_(generation) {}

  // Runs `work` under the session lock while the session still holds this recording. Returns
  // whether it ran (void work) or its answer, none when the recording is no longer this one's.
  template <class Work>
  auto with(Work&& work) {
    using Answer = std::invoke_result_t<Work, StreamingSession&>;
    auto lock = session_->lock();
    const bool current = lock->generation == generation_;
    if constexpr (std::is_void_v<Answer>) {
      if (current) work(*lock);
      return current;
    } else {
      return current ? std::optional<Answer>(work(*lock)) : std::optional<Answer>();
    }
  }

  bool is_current() { return with([](StreamingSession&) {}); }
  const SharedSession& shared() const { return session_; }
  std::uint64_t generation() const { return generation_; }

 private:
  SharedSession session_;
  std::uint64_t generation_;
};

}  // namespace corvel::streaming
