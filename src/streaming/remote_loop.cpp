/*
 * Turns the growing system-audio recording into labelled text, one window per tick. A pass copies
 * what it needs from the session in one locked step, does its file work and service calls without
 * the session, then goes back to it to store text and position. The stored position decides what
 * the next pass reads: a pass that fails before storing leaves it alone, so a later one covers the
 * same audio again. Once the recording has stopped, one final pass takes everything up to the
 * fixed final length and ends the loop.
 */
#include "streaming/remote_loop.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "service/service_manager.h"
#include "shell/app_handle.h"
#include "streaming/live_updates.h"
#include "streaming/streaming_events.h"
#include "streaming/text_joins.h"
#include "streaming/wav_helpers.h"
#include "support/log.h"
#include "support/utf8.h"

namespace corvel::streaming {

namespace {

namespace fs = std::filesystem;

// A recording below this size ends the pass before any copying, with the channel's position
// unchanged.
constexpr std::uintmax_t kMinRecordingBytes = 64'000;
// Positions below this count as the start of the recording, where there is nothing earlier to
// overlap with.
constexpr float kFirstPosition = 0.1f;
constexpr float kOverlapSeconds = 2.0f;
constexpr float kWindowAhead = 10.0f;
constexpr const char* kRemoteSpeaker = "remote";

constexpr ServiceWaitLines kServiceWait{
    "[remote_loop] Service ready, starting remote transcription loop",
    "[remote_loop] Recording stopped while waiting for service",
    "[remote_loop] Service not ready after 30s, proceeding anyway"};
constexpr FilterLines kFilterLines{
    "[remote_loop][hallucination] Detected repeating pattern, skipping: '{}'",
    "[remote_loop][word-repeat] Cleaned: '{}' → '{}'"};

// One moment of the session. The recording goes on growing while a pass works, so the pass must
// take its duration, position and final flag from here and not read the session again.
struct Snapshot {
  bool is_final = false;
  float duration = 0;
  std::optional<fs::path> audio_path;  // through the held work folder, as are the work files beside it
  std::string language;
  float transcribed = 0;
  std::shared_ptr<const support::HeldFolder> work_folder;  // open for as long as the pass runs
};

class RemoteLoop {
 public:
  RemoteLoop(LoopContext& loop, std::stop_token stop) : loop_(loop), stop_(stop) {}

  void run() {
    wait_for_service_at_start(loop_, kServiceWait, stop_);
    // The pass after the stop is the last one whatever its outcome, including when it returns
    // early for lack of audio.
    while (wait_for_tick(loop_, &StreamingSession::remote_final_duration,
                         "[remote_loop] Woken up early by stop signal", stop_) == Tick::Pass) {
      const auto snapshot = take_snapshot();
      if (!snapshot) return;
      pass(*snapshot);
      if (snapshot->is_final) return;
    }
  }

 private:
  // A final duration, once set, wins over the running clock, so the last window ends at the
  // recording's fixed length. The flag and the duration are read in the same locked step and
  // therefore agree. Gives none when the session is no longer this loop's, which ends the loop
  // without a final pass.
  std::optional<Snapshot> take_snapshot() {
    return loop_.session.with([](StreamingSession& s) {
      const float duration =
          s.remote_final_duration ? *s.remote_final_duration : s.elapsed_seconds();
      std::optional<fs::path> held;
      if (s.remote_audio_path) held = s.held_path(*s.remote_audio_path);
      return Snapshot{!s.is_recording, duration, held, s.config.language,
                      s.remote_transcribed_duration, s.work_folder};
    });
  }

  void pass(const Snapshot& snapshot) {
    const float new_audio = snapshot.duration - snapshot.transcribed;
    // The final pass accepts a shorter remainder because no later pass would pick it up: 0.4 s of
    // new audio waits during recording but is transcribed at the end.
    const float minimum = snapshot.is_final ? 0.3f : 0.5f;
    log::debug(
        log::target::kStreaming,
        "[remote_loop] Iteration: duration={:.1f}s, transcribed={:.1f}s, new={:.1f}s, final={}",
        snapshot.duration, snapshot.transcribed, new_audio, snapshot.is_final);
    if (new_audio < minimum) {
      log::debug(log::target::kStreaming, "[remote_loop] Not enough new audio ({:.1f}s < {:.1f}s)",
                 new_audio, minimum);
      return;
    }
    if (!snapshot.audio_path || !recording_big_enough(*snapshot.audio_path)) return;
    const RemoteWindow window = remote_window(snapshot.transcribed, snapshot.duration, snapshot.is_final);
    if (window.end - window.start < minimum) return;
    const fs::path segment = work_file(*snapshot.audio_path, "remote_segment.wav");
    if (!cut_window(snapshot, window, segment)) return;
    // Silence never reaches the service, yet it counts as handled: the position follows the same
    // rule as for a window with text, so a silent stretch cannot hold the loop back.
    if (!wav_has_audio(segment)) {
      log::info(log::target::kStreaming, "[remote_loop] Window {:.1f}s-{:.1f}s is silent",
                window.start, window.end);
      finish_without_text(snapshot, window, segment);
      return;
    }
    log::info(log::target::kStreaming, "[remote_loop] Transcribing {:.1f}s - {:.1f}s", window.start,
              window.end);
    transcribe_window(snapshot, window, segment);
  }

  static bool recording_big_enough(const fs::path& path) {
    // The error_code overload keeps a missing file from throwing out of the loop's thread; the
    // pass just ends.
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) {
      log::warn(log::target::kStreaming, "[remote_loop] Audio file not found: {:?} - {}",
                path.string(), error.message());
      return false;
    }
    log::debug(log::target::kStreaming, "[remote_loop] Audio file size: {} bytes", size);
    if (size < kMinRecordingBytes) {
      log::debug(log::target::kStreaming, "[remote_loop] Audio file too small ({} bytes)", size);
      return false;
    }
    return true;
  }

  // The full copy is removed here on success and failure alike; the segment file is left to the
  // caller, which still has to read it.
  static bool cut_window(const Snapshot& snapshot, const RemoteWindow& window,
                         const fs::path& segment) {
    const fs::path copy = work_file(*snapshot.audio_path, "remote_full.wav");
    const bool cut = copy_and_cut(snapshot, window, copy, segment);
    remove_work_file(copy);
    return cut;
  }

  static bool copy_and_cut(const Snapshot& snapshot, const RemoteWindow& window,
                           const fs::path& copy, const fs::path& segment) {
    // The cut below uses the same start and end on the copy, so times in the copy must still be
    // times in the recording.
    if (!copy_wav_for_range(*snapshot.audio_path, copy, window.start, window.end)) return false;
    // While recording goes on, the header is fixed before the cut, and on the copy, so the file
    // being recorded is not written to. After the stop the header is used as it is.
    if (!snapshot.is_final) {
      if (auto fixed = fix_wav_header(copy); !fixed) {
        log::warn(log::target::kStreaming, "[remote_loop] Failed to fix WAV header: {}",
                  fixed.error());
        return false;
      }
    }
    if (auto cut = extract_wav_segment(copy, segment, window.start, window.end); !cut) {
      log::warn(log::target::kStreaming, "[remote_loop] Failed to extract segment: {}",
                cut.error());
      return false;
    }
    return true;
  }

  void transcribe_window(const Snapshot& snapshot, const RemoteWindow& window,
                         const fs::path& segment) {
    // The service may have gone away since the loop started. During recording a failed pass is
    // made up for by a later one, but the final pass has no successor, so it waits first.
    if (snapshot.is_final) wait_for_service_quietly(loop_, stop_);
    auto reply = loop_.service->transcribe(segment.string(), {});
    // A failure returns without storing a position, so the next pass during recording starts from
    // the same place and reaches further.
    if (!reply) {
      remove_work_file(segment);
      log::error(log::target::kStreaming, "[remote_loop] Transcription error: {}", reply.error());
      return;
    }
    const std::string text = filter_repetitions(utf8::trim(reply->text), kFilterLines);
    // The repetition filter can leave nothing of a non-empty reply; that is treated like silence.
    if (text.empty()) {
      finish_without_text(snapshot, window, segment);
      return;
    }
    log::info(log::target::kStreaming, "[remote_loop] Transcription: '{}'",
              utf8::prefix(text, 100));
    // Alignment reads the segment file too, so the file is removed only after this call.
    auto segments = align_chunk(*loop_.service, segment, text, std::nullopt, window.start, window.end,
                                std::string(kRemoteSpeaker), "[remote_loop] Alignment failed: {}");
    remove_work_file(segment);
    store_and_announce(snapshot, window, std::move(segments));
  }

  void finish_without_text(const Snapshot& snapshot, const RemoteWindow& window,
                           const fs::path& segment) {
    remove_work_file(segment);
    loop_.session.with([&](StreamingSession& s) {
      s.remote_transcribed_duration =
          next_remote_position(snapshot.transcribed, snapshot.duration, window, snapshot.is_final);
    });
  }

  // The window's segments merged into the channel, stored and shown. Only what the window
  // changed is joined, converted and serialised.
  void store_and_announce(const Snapshot& snapshot, const RemoteWindow& window,
                          std::vector<service::AlignmentSegment> segments) {
    // Text and position change in one locked step, so nobody reading the session finds new text
    // with the old position. The window starts before that position and overlaps stored text,
    // which is why the merge is given its start.
    loop_.session.with([&](StreamingSession& s) {
      updates_.merge(s.remote_text, s.remote_transcript, std::move(segments), window.start, snapshot.language);
      s.remote_transcribed_duration =
          next_remote_position(snapshot.transcribed, snapshot.duration, window, snapshot.is_final);
      // Sent under the lock so that the payload is the channel as stored.
      updates_.send(updates_.update(s.remote_text, s.remote_transcript.segments(), s.elapsed_seconds()));
    });
  }

  LoopContext& loop_;
  std::stop_token stop_;
  // Must stay declared after loop_, which its initialiser reads. It lives as long as the loop, so
  // one object serves every pass.
  LiveUpdates updates_{*loop_.app, {kRemoteTranscriptionUpdateEvent, std::nullopt, false}};
};

}  // namespace

// At position 20 with 26 s recorded, the window is 18 to 26 with limit 30. A final pass at 45 s
// ignores the limit and takes 18 to 45, since no further window will follow.
RemoteWindow remote_window(float transcribed, float duration, bool is_final) {
  const bool first = transcribed < kFirstPosition;
  RemoteWindow window;
  window.start = first ? 0.0f : transcribed - kOverlapSeconds;
  window.limit = first ? kWindowAhead : transcribed + kWindowAhead;
  window.end = is_final ? duration : std::min(duration, window.limit);
  return window;
}

// During recording the position moves only once the audio fills the window. At position 10 with 16
// s recorded it stays at 10, and the next pass transcribes the stretch again with more context; at
// 21 s the window 8 to 20 is full and the position becomes 20.
float next_remote_position(float transcribed, float duration, const RemoteWindow& window,
                           bool is_final) {
  if (is_final) return duration;
  return duration >= window.limit ? window.limit : transcribed;
}

void remote_transcription_loop(LoopContext loop, std::stop_token stop) {
  // Constructed first and so destroyed last: the done signal is given after the loop object is
  // gone, on a normal return and on an exception that unwinds.
  const DoneOnExit done(loop.signals.done, "[remote_transcription_loop] Exited");
  RemoteLoop(loop, stop).run();
}

}  // namespace corvel::streaming
