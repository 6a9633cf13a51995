#include "recorder/capture_spool.h"

#include <algorithm>
#include <chrono>

#include "runtime/timer.h"
#include "support/log.h"

namespace corvel::recorder {

namespace {
constexpr auto kDrainPeriod = std::chrono::milliseconds(20);
constexpr std::size_t kChunkSamples = 4096;  // 8,192 bytes per write
}  // namespace

CaptureSpool::CaptureSpool(WavWriter writer, std::uint32_t sample_rate, std::string_view log_target,
                           std::function<void()> before_drain)
    : writer_(std::move(writer)),
      sample_rate_(sample_rate),
      log_target_(log_target),
      before_drain_(std::move(before_drain)),
      chunk_(kChunkSamples),
      samples_(std::size_t{kStallSeconds} * sample_rate) {
  thread_ = runtime::spawn("wav_spool", [this](std::stop_token stop) {
    while (runtime::sleep_for(stop, kDrainPeriod)) drain();
  });
}

CaptureSpool::~CaptureSpool() { (void)finish(); }

void CaptureSpool::push(std::span<const std::int16_t> samples) noexcept {
  const std::size_t taken = samples_.push_some(samples);
  if (taken < samples.size()) lost_.fetch_add(samples.size() - taken);
}

bool CaptureSpool::note(const CaptureNote& note) noexcept { return notes_.try_push(note); }

void CaptureSpool::drain() {
  if (before_drain_) before_drain_();
  while (const std::size_t count = samples_.pop_some(chunk_)) {
    auto written = writer_.append(std::span(chunk_.data(), count));
    if (!written && !write_failed_) {
      write_failed_ = true;
      log::error(log_target_, "Failed to write WAV samples: {}", written.error());
    }
  }
  while (std::optional<CaptureNote> note = notes_.try_pop()) note->write(*note);
  report_loss(false);
}

void CaptureSpool::report_loss(bool final) {
  const std::uint64_t lost = lost_.load();
  // Still growing: the stall goes on, and its line waits for its end.
  const bool stalled = lost != lost_seen_;
  lost_seen_ = lost;
  if (lost == lost_reported_ || (stalled && !final)) return;
  const std::uint64_t samples = lost - lost_reported_;
  lost_reported_ = lost;
  log::warn(log_target_, "Audio lost: the file fell behind and {:.2f}s ({} samples) were dropped",
            static_cast<double>(samples) / sample_rate_, samples);
}

Result<void> CaptureSpool::finish() {
  if (finished_.exchange(true)) return success();
  thread_.request_stop();
  thread_.join();
  drain();
  report_loss(true);
  return writer_.finish();
}

}  // namespace corvel::recorder
