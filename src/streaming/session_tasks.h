#pragma once
// The small tasks of a recording: the microphone's level meter with the silent-device rule, the
// system audio's level meter, and the status timer. Each runs on its own thread, ticks every
// Timing::tick and ends at the first tick that finds its recording stopped or replaced. They tick
// at the same instants, so that what they emit in a tick reaches a page in one delivery.
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "recorder/recorder.h"
#include "runtime/guarded.h"
#include "screen_capture/system_audio_capture.h"
#include "streaming/streaming_config.h"
#include "streaming/streaming_session.h"

namespace corvel::shell {
class AppHandle;
}

namespace corvel::streaming {

using RecordingSlot = std::shared_ptr<runtime::Guarded<std::optional<recorder::RecordingHandle>>>;
using SystemCaptureSlot =
    std::shared_ptr<runtime::Guarded<std::unique_ptr<screen_capture::SystemAudioCapture>>>;

// "audio-level" per reading, "recording-device-silent" at most once, and "recording-audio-lost"
// whenever the file has lost more audio. `device` is the normalised identifier (none: the default).
void run_audio_level_task(SessionRef session, RecordingSlot slot, shell::AppHandle& app,
                          std::optional<std::string> device, Timing timing, std::stop_token stop);

// "remote-audio-level" per reading and "recording-audio-lost" as above; no silence rule.
void run_remote_level_task(SessionRef session, SystemCaptureSlot slot, shell::AppHandle& app,
                           Timing timing, std::stop_token stop);

// "streaming-status" with the seconds since the start, every tick while recording. Each tick
// reads and emits under `order`, which a stop holds for its final status, so no running status
// can follow that one.
void run_status_timer(SessionRef session, shell::AppHandle& app, std::mutex& order, Timing timing,
                      std::stop_token stop);

}  // namespace corvel::streaming
