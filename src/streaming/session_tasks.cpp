/*
 * Polls a running session at fixed ticks and turns what it finds into events for the page. Each
 * tick first asks the session about its recording: if it has been replaced the task returns at
 * once, leaving the devices to the new one. The two level tasks then drain their capture slot
 * under its lock and emit after releasing it, finishing with one last drain when the recording has
 * stopped. The status timer instead keeps its mutex across both reading and emitting, because its
 * order relative to a stop matters.
 */
#include "streaming/session_tasks.h"

#include <chrono>
#include <vector>

#include "recorder/input_devices.h"
#include "runtime/timer.h"
#include "shell/app_handle.h"
#include "streaming/level_rules.h"
#include "streaming/streaming_events.h"
#include "support/log.h"

namespace corvel::streaming {

namespace {

// Whether the recording runs; none once another recording has replaced this task's, whose
// devices the task must not touch.
std::optional<bool> still_recording(SessionRef& session) {
  return session.with([](StreamingSession& s) { return s.is_recording; });
}

// The defaults describe a slot without a recorder: no readings and a sample rate of 0, which the
// loss announcer ignores.
struct Drained {
  std::vector<recorder::AudioLevel> levels;
  bool silence_flag = false;
  std::uint64_t samples_lost = 0;
  std::uint32_t sample_rate = 0;
};

// Everything is read under one hold of the lock, so the values belong together; the lock is free
// again before any event goes out.
Drained drain_microphone(const RecordingSlot& slot) {
  auto handle = slot->lock();
  if (!handle->has_value()) return {};
  return {(*handle)->level_rx().drain(), (*handle)->silence_warned(), (*handle)->samples_lost(),
          (*handle)->sample_rate()};
}

// Tells the live view what a channel lost, each time it has lost more.
class LossAnnouncer {
 public:
  // Keeps the pointer, not a copy, so the text must outlive the announcer; both tasks pass
  // literals.
  explicit LossAnnouncer(const char* channel) : channel_(channel) {}
  void update(shell::AppHandle& app, std::uint64_t samples_lost, std::uint32_t sample_rate) {
    // The count is a running total. With 48000 samples per second, a total of 4800 announces 0.1 s
    // and a later 9600 announces 0.2 s, not the difference. The rate check prevents a division by
    // zero.
    if (samples_lost <= announced_ || sample_rate == 0) return;
    announced_ = samples_lost;
    const RecordingAudioLost lost{channel_, static_cast<float>(samples_lost) / static_cast<float>(sample_rate)};
    app.emit(kAudioLostEvent, to_json(lost));
  }

 private:
  const char* channel_;
  std::uint64_t announced_ = 0;
};

void warn_silent(SilenceVerdict verdict, const LevelWatch& watch, float elapsed) {
  if (verdict == SilenceVerdict::Silent) {
    log::warn(log::target::kStreaming,
              "[audio-levels] Audio is silent after {:.1f}s (max_peak={:.6f}, levels={})", elapsed,
              watch.max_peak, watch.readings);
  } else {
    log::warn(log::target::kStreaming,
              "[audio-levels] No audio callbacks received after {:.1f}s — possible permission or "
              "device issue",
              elapsed);
  }
}

// The devices are listed when the warning is raised, not at the start. With no alternative the
// event still goes out, its two alternative fields null.
void announce_silent_device(shell::AppHandle& app, const std::optional<std::string>& device) {
  const auto alternative = alternative_device(recorder::list_input_devices(), device);
  RecordingDeviceSilent silent{device, std::nullopt, std::nullopt};
  if (alternative) {
    silent.alt_device = alternative->name;
    silent.alt_device_id = alternative->id;
  }
  app.emit(kDeviceSilentEvent, to_json(silent));
}

}  // namespace

void run_audio_level_task(SessionRef session, RecordingSlot slot, shell::AppHandle& app,
                          std::optional<std::string> device, Timing timing, std::stop_token stop) {
  const auto started = runtime::Clock::now();
  // Peak and reading count gather over the whole task, so the silence rule judges everything since
  // the start, not just one tick.
  LevelWatch watch;
  LossAnnouncer loss("microphone");
  for (auto ticks = runtime::Interval::on_clock_grid(timing.tick); ticks.tick(stop);) {
    const auto recording = still_recording(session);
    if (!recording) return;
    const Drained drained = drain_microphone(slot);
    for (const auto& level : drained.levels) {
      if (level.peak > watch.max_peak) watch.max_peak = level.peak;
      ++watch.readings;
      app.emit(kAudioLevelEvent, level_json(level));
    }
    loss.update(app, drained.samples_lost, drained.sample_rate);
    const std::chrono::duration<float> elapsed = runtime::Clock::now() - started;
    const auto verdict = judge_silence(watch, drained.silence_flag, elapsed, timing.silent_after);
    // The session is asked again because the recording may have been replaced since the tick
    // began. Setting warned records that the page has been told, which keeps the event to one per
    // task.
    if (verdict != SilenceVerdict::Sounding && session.is_current()) {
      watch.warned = true;
      warn_silent(verdict, watch, elapsed.count());
      announce_silent_device(app, device);
    }
    // Tested after the drain, so readings that arrived up to the stop are still shown.
    if (!*recording) return;
  }
}

void run_remote_level_task(SessionRef session, SystemCaptureSlot slot, shell::AppHandle& app,
                           Timing timing, std::stop_token stop) {
  LossAnnouncer loss("system");
  for (auto ticks = runtime::Interval::on_clock_grid(timing.tick); ticks.tick(stop);) {
    const auto recording = still_recording(session);
    if (!recording) return;
    std::vector<recorder::AudioLevel> levels;
    std::uint64_t samples_lost = 0;
    {
      // The inner block ends the lock before the events are emitted. An empty slot gives no
      // readings and no loss.
      auto capture = slot->lock();
      if (*capture) {
        levels = (*capture)->level_rx().drain();
        samples_lost = (*capture)->samples_lost();
      }
    }
    for (const auto& level : levels) app.emit(kRemoteAudioLevelEvent, level_json(level));
    loss.update(app, samples_lost, screen_capture::SystemAudioCapture::kSampleRate);
    if (!*recording) return;
  }
}

void run_status_timer(SessionRef session, shell::AppHandle& app, std::mutex& order, Timing timing,
                      std::stop_token stop) {
  for (auto ticks = runtime::Interval::on_clock_grid(timing.tick); ticks.tick(stop);) {
    // Taken before the session is read. If it were taken only for the emit, a stop could send its
    // final status in between and a stale running status would follow it.
    std::lock_guard<std::mutex> ordered(order);
    const auto duration = session.with([](StreamingSession& s) {
      return s.is_recording ? std::optional<float>(s.elapsed_seconds()) : std::nullopt;
    });
    // The outer optional is empty when the recording was replaced, the inner one when it has
    // stopped; both end the timer.
    if (!duration || !*duration) return;
    app.emit(kStatusEvent, to_json(StreamingStatus{true, **duration, std::nullopt}));
  }
}

}  // namespace corvel::streaming
