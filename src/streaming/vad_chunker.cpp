/*
 * Sets up the toolkit's voice-activity detector and moves audio in and speech segments out. Set-up
 * tries the local model, then the bundled copy, then a download, and returns the first detector
 * that can be created. Samples go in through feed in windows, and closed segments wait inside the
 * detector until drain copies and removes them. At the end of a recording, flush must come before
 * the last drain, or the segment still open is not among the results. Toolkit failures travel back
 * as Result values, which the set-up turns into log lines.
 */
#include "streaming/vad_chunker.h"

#include <algorithm>
#include <system_error>

#include "diarization/speaker_models.h"
#include "sherpa/c_api.h"
#include "sherpa/library.h"
#include "support/log.h"
#include "support/utf8.h"

namespace corvel::streaming {

namespace {

// Longer than the 25 s a single speech segment may last under the configuration below.
constexpr float kBufferSeconds = 60.0f;

// The configuration keeps the `model` pointer without copying the text, so the caller's string
// must live until the detector has been created.
SherpaOnnxVadModelConfig vad_config(const char* model) {
  SherpaOnnxVadModelConfig config{};
  config.silero_vad.model = model;
  config.silero_vad.threshold = 0.5f;
  config.silero_vad.min_silence_duration = 0.4f;
  config.silero_vad.min_speech_duration = 0.25f;
  config.silero_vad.max_speech_duration = 25.0f;
  // 512 samples at 16 kHz are 32 ms. This must stay the same constant that feed uses to cut its
  // input.
  config.silero_vad.window_size = static_cast<int32_t>(kVadWindowSamples);
  config.sample_rate = kVadSampleRate;
  config.num_threads = 1;
  config.provider = "cpu";
  config.debug = 0;
  config.ten_vad.model = "";
  return config;
}

Result<sherpa::VadHandle> make_detector(const std::filesystem::path& model_path) {
  // The library must be available before the first toolkit function is called, so a failure here
  // ends the creation early.
  if (auto library = sherpa::ensure_library(); !library.ok())
    return std::move(library).take_error();
  // A named string, because the configuration points into it during the call below; a temporary
  // would leave that pointer dangling.
  const std::string model = utf8::sanitize(model_path.string());
  const SherpaOnnxVadModelConfig config = vad_config(model.c_str());
  return sherpa::guarded([&]() -> Result<sherpa::VadHandle> {
    sherpa::VadHandle handle(SherpaOnnxCreateVoiceActivityDetector(&config, kBufferSeconds));
    if (!handle) return fail("the speech toolkit did not accept the model or its configuration");
    return handle;
  });
}

// The error_code overload does not throw on a filesystem error; a path that cannot be examined
// counts as missing.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

std::optional<VoiceActivityDetector> create_after_download(const std::filesystem::path& models_dir,
                                                           const std::string& release_base_url) {
  // Gives the path of the model on success, from which the detector is then created. Either
  // failure is logged here and ends the set-up without a detector.
  const auto model = diarization::ensure_vad_model(models_dir, release_base_url);
  if (!model.ok()) {
    log::error(log::target::kStreaming, "[vad] Failed to download VAD model: {}", model.error());
    return std::nullopt;
  }
  auto detector = create_vad(*model);
  if (!detector.ok()) {
    log::error(log::target::kStreaming, "[vad] Failed to create VAD after download: {}",
               detector.error());
    return std::nullopt;
  }
  log::info(log::target::kStreaming, "[vad] Silero VAD initialized after download");
  return std::move(*detector);
}

}  // namespace

double SpeechSegment::start_seconds() const {
  // The division is done in double: a start of 8000 gives 0.5 s, and a negative start counts as 0.
  return static_cast<double>(std::max<std::int32_t>(start_sample, 0)) / kVadSampleRate;
}

double SpeechSegment::end_seconds() const {
  // Measured from the clamped start: 24000 samples from 8000 end at 0.5 + 1.5 = 2.0 s.
  return start_seconds() + static_cast<double>(samples.size()) / kVadSampleRate;
}

Result<void> VoiceActivityDetector::feed(std::span<const float> samples) {
  return sherpa::guarded([&] {
    for (std::size_t at = 0; at < samples.size(); at += kVadWindowSamples) {
      // The last window takes what is left: 1200 samples go in as 512, 512 and 176. An empty span
      // makes no call.
      const std::size_t count = std::min(kVadWindowSamples, samples.size() - at);
      SherpaOnnxVoiceActivityDetectorAcceptWaveform(handle_.get(), samples.data() + at,
                                                    static_cast<int32_t>(count));
    }
  });
}

Result<void> VoiceActivityDetector::flush() {
  return sherpa::guarded([&] { SherpaOnnxVoiceActivityDetectorFlush(handle_.get()); });
}

Result<std::vector<SpeechSegment>> VoiceActivityDetector::drain() {
  return sherpa::guarded([&] {
    std::vector<SpeechSegment> segments;
    while (SherpaOnnxVoiceActivityDetectorEmpty(handle_.get()) == 0) {
      const sherpa::SpeechSegmentHandle front(SherpaOnnxVoiceActivityDetectorFront(handle_.get()));
      if (front) {
        // A count that is not positive becomes 0, so it cannot turn into a huge size in the
        // conversion.
        const std::size_t count = front->n > 0 ? static_cast<std::size_t>(front->n) : 0;
        // The samples are copied, so the returned segments do not depend on the toolkit's memory
        // once the front one is popped.
        segments.push_back(
            {front->start, std::vector<float>(front->samples, front->samples + count)});
      }
      // Popped even when no front segment was handed out; otherwise the loop would meet the same
      // entry again.
      SherpaOnnxVoiceActivityDetectorPop(handle_.get());
    }
    return segments;
  });
}

Result<VoiceActivityDetector> create_vad(const std::filesystem::path& model_path) {
  auto handle = make_detector(model_path);
  if (!handle.ok()) return fail("Failed to create VAD: " + handle.error());
  return VoiceActivityDetector(std::move(*handle));
}

std::filesystem::path bundled_vad_model() {
  std::error_code error;
  // On Linux this link names the running executable, whatever the working directory. An executable
  // /opt/app/bin/tool leads to /opt/app/share/corvel-voice/. When the link cannot be read, the
  // path is empty and set_up_vad skips the bundled copy.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return executable.parent_path().parent_path() / "share" / "corvel-voice" / kVadModelFile;
}

std::optional<VoiceActivityDetector> set_up_vad(const std::filesystem::path& models_dir,
                                                const std::string& release_base_url,
                                                const std::filesystem::path& bundled) {
  const std::filesystem::path model = models_dir / kVadModelFile;
  if (file_exists(model)) {
    auto detector = create_vad(model);
    if (detector.ok()) {
      log::info(log::target::kStreaming, "[vad] Silero VAD initialized from {:?}", model.string());
      return std::move(*detector);
    }
    log::warn(log::target::kStreaming, "[vad] Failed to create VAD ({}), removing the model",
              detector.error());
    // The download fetches only a missing file: the one the toolkit refused must go first.
    std::error_code ignored;
    std::filesystem::remove(model, ignored);
  }
  // The bundled copy is loaded where it lies and not copied into `models_dir`. Unlike the local
  // model, it is left in place when it fails.
  if (!bundled.empty() && file_exists(bundled)) {
    auto detector = create_vad(bundled);
    if (detector.ok()) {
      log::info(log::target::kStreaming, "[vad] Silero VAD initialized from {:?}",
                bundled.string());
      return std::move(*detector);
    }
    log::warn(log::target::kStreaming, "[vad] Failed to create VAD from the bundled model ({})",
              detector.error());
  }
  log::info(log::target::kStreaming, "[vad] VAD model not found, downloading...");
  return create_after_download(models_dir, release_base_url);
}

}  // namespace corvel::streaming
