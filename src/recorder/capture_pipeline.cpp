/*
 * Turns each delivered buffer into PCM for the spool and one level reading for the session. The
 * buffer is cut into chunks that fit the scratch vectors; each is mixed to mono, resampled if the
 * rates differ, measured, converted and pushed before the next one reuses the scratch. The level
 * gathers over all chunks, so the reading and the silence check see the whole buffer. The owner
 * shares the state object and ends the flow by clearing its active flag.
 */
#include "recorder/capture_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/log.h"

namespace corvel::recorder {

namespace {

constexpr std::uint32_t kFirstBuffersLogged = 5;
// Output samples converted at a time, so the scratch stays bounded whatever the buffer.
constexpr std::size_t kScratchSamples = 4096;
// The near-equal rates that are copied rather than resampled.
constexpr double kRatioTolerance = 0.001;

// The buffers may not be aligned for float.
float read_sample(const std::uint8_t* at) {
  float value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// x * 32767, clamped and truncated toward zero; NaN becomes silence rather than undefined.
std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  // 0.5 gives 16383.5 and so 16383; 1.0 gives 32767 and -1.0 gives -32767. Without the clamp,
  // louder samples would not fit the type and the cast would be undefined.
  return static_cast<std::int16_t>(std::clamp(x * 32767.0f, -32768.0f, 32767.0f));
}

void write_first_float_buffer(const CaptureNote& note) {
  log::info(log::target::kRecorder,
            "[recorder] callback#{}: {} samples, peak={:.6f}, nonzero={}/{}", note.index,
            note.count, note.peak, note.nonzero, note.count);
}

void write_silence_warning(const CaptureNote&) {
  log::warn(
      log::target::kRecorder,
      "[recorder] SILENT_AUDIO: Microphone producing silence for ~2s. Check permission or device.");
}

double ratio_of(const CapturePipeline::Options& options) {
  return static_cast<double>(options.target_rate) / options.native.rate;
}

// Picks how many input frames keep the output within the scratch. From 16000 to 48000 Hz the ratio
// is 3, so 4094 / 3 gives 1364 frames and about 4092 samples out; when the rate falls, growth is 1
// and the chunk is 4094 frames. The minimum of one frame keeps the loop in process() advancing at
// extreme ratios.
std::size_t chunk_frames_for(double ratio, bool resamples) {
  const double growth = resamples ? std::max(ratio, 1.0) : 1.0;
  const auto frames = static_cast<std::size_t>(static_cast<double>(kScratchSamples - 2) / growth);
  return std::max<std::size_t>(frames, 1);
}

}  // namespace

CapturePipeline::CapturePipeline(Options options, std::shared_ptr<CaptureState> state,
                                 std::shared_ptr<CaptureSpool> spool)
    : options_(options),
      needs_resample_(options.native.rate != options.target_rate),
      chunk_frames_(chunk_frames_for(ratio_of(options), needs_resample_)),
      state_(std::move(state)),
      spool_(std::move(spool)) {
  // Set before output_ is sized, because max_resampled() works from this ratio.
  if (needs_resample_) resampler_.ratio = ratio_of(options);
  mono_.resize(chunk_frames_);
  // At least a chunk long even when the rate falls: pcm_ copies this size and must also hold a
  // chunk that convert() returns without resampling.
  output_.resize(std::max(max_resampled(resampler_.ratio, chunk_frames_), chunk_frames_));
  pcm_.resize(output_.size());
}

void CapturePipeline::process(const void* data, std::size_t bytes) noexcept {
  if (!state_->active.load()) return;
  const std::size_t samples = bytes / sizeof(float);
  // Ahead of the empty check, so an empty buffer also counts among the first ones logged.
  if (options_.log_first_buffers) note_first_buffer(data, samples);
  const std::uint16_t channels = options_.native.channels;
  if (samples == 0 || channels == 0) return;

  const auto* next = static_cast<const std::uint8_t*>(data);
  const std::size_t frame_bytes = sizeof(float) * channels;
  BufferLevel level;
  // Whole frames only: 9 samples in 2 channels make 4 frames, and the ninth sample is left out.
  for (std::size_t left = samples / channels; left > 0;) {
    const std::size_t frames = std::min(left, chunk_frames_);
    write(convert(next, frames), level);
    next += frames * frame_bytes;
    left -= frames;
  }
  // A short buffer may resample to nothing; stopping here also avoids dividing by zero below.
  if (level.count == 0) return;

  // Read before this buffer is added, so the reading carries the buffer's start: 32000 samples
  // already produced at 16000 Hz give 2.0 seconds.
  const std::uint64_t before = state_->samples_produced.load();
  state_->levels.try_push(AudioLevel{
      static_cast<float>(std::sqrt(level.sum_of_squares / static_cast<double>(level.count))),
      level.peak,
      static_cast<float>(before) / static_cast<float>(options_.target_rate)});
  if (options_.detect_silence) detect_silence(level.peak);
  state_->samples_produced.fetch_add(level.count);
}

void CapturePipeline::note_first_buffer(const void* data, std::size_t samples) noexcept {
  const std::uint32_t index = callback_count_++;
  if (index >= kFirstBuffersLogged) return;
  CaptureNote note;
  note.index = index;
  note.count = static_cast<std::uint32_t>(samples);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < samples; ++i) {
    const float magnitude = std::fabs(read_sample(bytes + i * sizeof(float)));
    // The running peak comes first, so a NaN sample loses the comparison and leaves it unchanged,
    // though it still counts as nonzero.
    note.peak = std::max(note.peak, magnitude);
    if (magnitude != 0.0f) ++note.nonzero;
  }
  note.write = write_first_float_buffer;
  spool_->note(note);
}

// Averages the channels of each frame, so the mix cannot exceed the loudest channel. The result
// views mono_ or output_ and holds only until the next call, which is why process() writes each
// chunk at once.
std::span<const float> CapturePipeline::convert(const std::uint8_t* data, std::size_t frames) noexcept {
  const std::uint16_t channels = options_.native.channels;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    float sum = 0.0f;
    for (std::uint16_t channel = 0; channel < channels; ++channel) {
      sum += read_sample(data + (frame * channels + channel) * sizeof(float));
    }
    mono_[frame] = sum / static_cast<float>(channels);
  }
  const std::span<const float> mono(mono_.data(), frames);
  // Rates this close are passed through: 16010 to 16000 Hz has a ratio of about 0.9994, within the
  // tolerance.
  if (!needs_resample_ || std::fabs(resampler_.ratio - 1.0) < kRatioTolerance) return mono;
  return std::span<const float>(output_.data(), resample(resampler_, mono, output_));
}

void CapturePipeline::write(std::span<const float> samples, BufferLevel& level) noexcept {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = samples[i];
    level.sum_of_squares += static_cast<double>(x) * x;
    level.peak = std::max(level.peak, std::fabs(x));
    pcm_[i] = to_pcm16(x);
  }
  level.count += samples.size();
  spool_->push(std::span<const std::int16_t>(pcm_.data(), samples.size()));
}

void CapturePipeline::detect_silence(float peak) noexcept {
  // A single buffer at or above the threshold restarts the count and allows a later warning.
  if (peak >= kSilentPeak) {
    silent_callbacks_ = 0;
    state_->silence_warned.store(false);
    return;
  }
  ++silent_callbacks_;
  // The 32nd silent buffer in a row raises the flag; the 33rd finds it set, so one silent stretch
  // sends one note.
  if (silent_callbacks_ >= kSilentBuffersToWarn && !state_->silence_warned.load()) {
    state_->silence_warned.store(true);
    spool_->note(CaptureNote{write_silence_warning});
  }
}

}  // namespace corvel::recorder
