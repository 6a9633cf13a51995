#pragma once
// Capture of the computer's sound output in meeting mode: the default sink's monitor, delivered
// by the server as 16 kHz mono float, appended to a 16-bit WAV file like the microphone's, with a
// level reading per delivered buffer. A monitor hears everything the sink plays, this
// application's own sound included.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "recorder/audio_level.h"
#include "support/result.h"

namespace corvel::recorder {
struct CaptureState;
class CaptureSpool;
class PulseCapture;
}  // namespace corvel::recorder

namespace corvel::screen_capture {

// How long the server is given; tests shorten them.
struct CaptureTiming {
  std::chrono::milliseconds answer{5000};  // to connect and name the default sink's monitor
  std::chrono::milliseconds start{5000};   // to start the stream
  std::chrono::milliseconds stop{3000};    // to confirm the stream's end
};

class SystemAudioCapture {
 public:
  static constexpr std::uint32_t kSampleRate = 16000;

  // Stops (as stop_internal) and releases the stream.
  ~SystemAudioCapture();
  SystemAudioCapture(const SystemAudioCapture&) = delete;
  SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

  // One reading per delivered buffer that produced samples; read by one thread.
  recorder::LevelChannel& level_rx() const;
  // 16 kHz mono samples in the file. Only after stop_internal(): until then the spool's thread
  // owns the count and may be writing it.
  std::uint64_t samples_in_stopped_file() const;
  // Samples the file could not take in time so far (silence in their place).
  std::uint64_t samples_lost() const;
  std::uint32_t sample_rate() const { return kSampleRate; }

  // Ends the capture: no buffer is taken after it begins, the server is given its time (3 s) to
  // confirm the end, and the file is finished (errors ignored). Later calls do nothing.
  void stop_internal();

 private:
  friend Result<std::unique_ptr<SystemAudioCapture>> setup_system_capture(const std::filesystem::path&,
                                                                          CaptureTiming);
  SystemAudioCapture(std::shared_ptr<recorder::CaptureState> state, std::shared_ptr<recorder::CaptureSpool> spool,
                     std::unique_ptr<recorder::PulseCapture> stream, std::chrono::milliseconds stop_limit);

  std::shared_ptr<recorder::CaptureState> state_;   // shared with the audio callback
  std::shared_ptr<recorder::CaptureSpool> spool_;   // the file; shared with the audio callback
  std::unique_ptr<recorder::PulseCapture> stream_;  // empty once stopped
  std::chrono::milliseconds stop_limit_;
  bool stopped_ = false;
};

// Starts capturing to a new WAV file at `path`, blocking. Errors: "Audio server error: {}",
// "Timeout waiting for the audio server", "No default output device found",
// "Failed to create WAV: {}", "Failed to create capture stream: {}", "Failed to start capture: {}",
// "Timeout starting capture".
Result<std::unique_ptr<SystemAudioCapture>> setup_system_capture(const std::filesystem::path& path,
                                                                 CaptureTiming timing = {});

// setup_system_capture on a thread of its own, awaited here; a start thread that ends without a
// result gives "Failed to start system audio capture".
Result<std::unique_ptr<SystemAudioCapture>> start_system_audio_capture(const std::filesystem::path& path,
                                                                       CaptureTiming timing = {});

}  // namespace corvel::screen_capture
