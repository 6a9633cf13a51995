#include "recorder/capture_spool.h"

#include <algorithm>
#include <chrono>

#include "runtime/timer.h"
#include "support/log.h"

namespace corvel::recorder {

namespace {
constexpr auto kDrainPeriod = std::chrono::milliseconds(20);
}

CaptureSpool::CaptureSpool(WavWriter writer, std::string_view log_target)
    : writer_(std::move(writer)), log_target_(log_target) {
  thread_ = runtime::spawn("wav_spool", [this](std::stop_token stop) {
    while (runtime::sleep_for(stop, kDrainPeriod)) drain();
  });
}

CaptureSpool::~CaptureSpool() { (void)finish(); }

bool CaptureSpool::push(std::span<const std::int16_t> samples) noexcept {
  while (!samples.empty()) {
    const std::size_t count = std::min(samples.size(), kBlockSamples);
    SampleBlock block;
    block.count = static_cast<std::uint32_t>(count);
    std::copy_n(samples.begin(), count, block.samples.begin());
    if (!blocks_.try_push(block)) return false;
    samples = samples.subspan(count);
  }
  return true;
}

bool CaptureSpool::note(const CaptureNote& note) noexcept { return notes_.try_push(note); }

void CaptureSpool::drain() {
  while (std::optional<SampleBlock> block = blocks_.try_pop()) {
    auto written = writer_.append(std::span(block->samples.data(), block->count));
    if (!written && !write_failed_) {
      write_failed_ = true;
      log::error(log_target_, "Failed to write WAV samples: {}", written.error());
    }
  }
  while (std::optional<CaptureNote> note = notes_.try_pop()) note->write(*note);
}

Result<void> CaptureSpool::finish() {
  if (finished_.exchange(true)) return success();
  thread_.request_stop();
  thread_.join();
  drain();
  return writer_.finish();
}

}  // namespace corvel::recorder
