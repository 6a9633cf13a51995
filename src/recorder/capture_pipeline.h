#pragma once
// The body of an audio data callback: a buffer of interleaved float samples becomes 16-bit
// mono samples at the target rate for the WAV file, a level reading for the session and, for a
// microphone, the silence flag. Runs on the audio thread; never blocks, allocates or logs (the
// lines it wants written go to the spool as notes).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "recorder/audio_level.h"
#include "recorder/capture_spool.h"
#include "recorder/resampler.h"

namespace corvel::recorder {

// The device's samples as the audio server delivers them: always float, converted by the server
// from whatever the device gives.
struct NativeFormat {
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;  // Hz
};

// Shared by the audio thread and the capture's owner.
struct CaptureState {
  std::atomic<bool> active{true};               // cleared when stopping; buffers are then ignored
  // Output samples, pushed to the spool or lost there: the clock of the level readings. What
  // the file holds is the spool's to say.
  std::atomic<std::uint64_t> samples_produced{0};
  std::atomic<bool> silence_warned{false};      // 32 silent buffers in a row; cleared by sound
  LevelChannel levels{kLevelChannelCapacity};
};

class CapturePipeline {
 public:
  struct Options {
    NativeFormat native;
    std::uint32_t target_rate = 16000;
    bool detect_silence = false;
    bool log_first_buffers = false;  // the first five buffers
  };

  // Silence: a buffer whose peak stays below this.
  static constexpr float kSilentPeak = 0.0001f;
  static constexpr std::uint32_t kSilentBuffersToWarn = 32;

  CapturePipeline(Options options, std::shared_ptr<CaptureState> state,
                  std::shared_ptr<CaptureSpool> spool);

  // One delivered buffer of `bytes` bytes; a trailing partial sample or frame is dropped.
  void process(const void* data, std::size_t bytes) noexcept;

 private:
  struct BufferLevel {
    double sum_of_squares = 0.0;
    float peak = 0.0f;
    std::size_t count = 0;
  };

  void note_first_buffer(const void* data, std::size_t samples) noexcept;
  // Turns `frames` frames starting at `data` into output samples in output_ and returns them.
  std::span<const float> convert(const std::uint8_t* data, std::size_t frames) noexcept;
  void write(std::span<const float> samples, BufferLevel& level) noexcept;
  void detect_silence(float peak) noexcept;

  const Options options_;
  const bool needs_resample_;
  const std::size_t chunk_frames_;  // frames converted at a time, so the scratch stays bounded
  ResampleAccum resampler_;
  std::uint32_t callback_count_ = 0;    // audio thread
  std::uint32_t silent_callbacks_ = 0;  // audio thread
  std::vector<float> mono_;  // scratch, sized once
  std::vector<float> output_;
  std::vector<std::int16_t> pcm_;
  std::shared_ptr<CaptureState> state_;
  std::shared_ptr<CaptureSpool> spool_;
};

}  // namespace corvel::recorder
