#pragma once
// The microphone recorder: one input device, whatever it delivers turned into 16-bit mono PCM at
// the target rate and appended to a WAV file while the recording runs, with a level reading per
// delivered buffer and a flag for a device that delivers only silence.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "recorder/audio_level.h"
#include "support/result.h"

namespace corvel::recorder {

struct CaptureState;
class CaptureSpool;
class PulseCapture;

// A running recording. Owned by one thread at a time (the session keeps it under its lock).
class RecordingHandle {
 public:
  RecordingHandle(RecordingHandle&&) noexcept;
  RecordingHandle& operator=(RecordingHandle&&) noexcept;
  // Dropped without stop: the device is closed and the file finished.
  ~RecordingHandle();

  // Level readings, one per delivered buffer that produced output; read by one thread.
  LevelChannel& level_rx() const;
  // Set after 32 silent buffers in a row, cleared by the next buffer with sound.
  bool silence_warned() const;
  std::uint32_t sample_rate() const { return sample_rate_; }
  // Samples the file could not take in time so far (silence in their place).
  std::uint64_t samples_lost() const;

  // Stops the device, finishes the file and returns the recorded seconds (samples in the file ÷
  // sample rate). Errors: "Failed to finalize WAV: {}".
  Result<float> stop() &&;

 private:
  friend Result<RecordingHandle> start_recording(const std::filesystem::path&, std::uint32_t,
                                                 const std::optional<std::string>&);
  RecordingHandle(std::shared_ptr<CaptureState> state, std::shared_ptr<CaptureSpool> spool,
                  std::unique_ptr<PulseCapture> stream, std::uint32_t sample_rate);

  std::shared_ptr<CaptureState> state_;    // shared with the audio callback
  std::shared_ptr<CaptureSpool> spool_;    // the file; shared with the audio callback
  std::unique_ptr<PulseCapture> stream_;   // dropping it closes the device
  std::uint32_t sample_rate_ = 0;
};

// Records `device_id` (a device's id or, failing that, its name; none: the default input) to a
// new WAV file at `path` with `sample_rate` Hz. Returns as soon as the stream runs.
Result<RecordingHandle> start_recording(const std::filesystem::path& path, std::uint32_t sample_rate,
                                        const std::optional<std::string>& device_id);

}  // namespace corvel::recorder
