#pragma once
// Voice-activity chunking with the toolkit's Silero detector: the local loop feeds it the
// recording's new samples every pass and drains the speech segments it has closed. The detector
// belongs to one loop (one thread at a time) for the loop's whole life.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sherpa/handles.h"
#include "support/result.h"

namespace corvel::streaming {

inline constexpr int kVadSampleRate = 16000;
// The detector decides once per call, so it is fed one window per call.
inline constexpr std::size_t kVadWindowSamples = 512;
inline constexpr const char* kVadModelFile = "silero_vad.onnx";

// A closed stretch of speech. Positions count samples from the detector's creation, which the
// loop makes the recording's first sample.
struct SpeechSegment {
  std::int32_t start_sample = 0;
  std::vector<float> samples;

  // max(start, 0) / 16000 seconds.
  double start_seconds() const;
  // start_seconds() + samples / 16000.
  double end_seconds() const;
};

class VoiceActivityDetector {
 public:
  // Mono floats in [-1, 1) at 16 kHz, in recording order; any number of them.
  Result<void> feed(std::span<const float> samples);
  // Closes the segment still open; the final pass only.
  Result<void> flush();
  // Every closed segment, oldest first; they are gone from the detector afterwards.
  Result<std::vector<SpeechSegment>> drain();

 private:
  friend Result<VoiceActivityDetector> create_vad(const std::filesystem::path& model_path);
  explicit VoiceActivityDetector(sherpa::VadHandle handle) : handle_(std::move(handle)) {}

  sherpa::VadHandle handle_;
};

// A detector with the fixed configuration (threshold 0.5, silence 0.4 s, speech 0.25 s to 25 s,
// 512-sample windows, 16 kHz, one thread, buffer 60 s), or "Failed to create VAD: {}".
Result<VoiceActivityDetector> create_vad(const std::filesystem::path& model_path);

// The copy of the model that ships with the application: share/corvel-voice/silero_vad.onnx
// beside the bin/ folder of the running executable (install tree and build folder alike).
std::filesystem::path bundled_vad_model();

// The loop's set-up: the model in `models_dir`; when that folder has none (or one that cannot be
// loaded, which is removed), the `bundled` copy; only when neither gives a detector, the model
// fetched from the release files into `models_dir`. Logs each step; nothing when no detector can
// be had.
std::optional<VoiceActivityDetector> set_up_vad(
    const std::filesystem::path& models_dir, const std::string& release_base_url,
    const std::filesystem::path& bundled = bundled_vad_model());

}  // namespace corvel::streaming
