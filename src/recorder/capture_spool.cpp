/*
 * Moves samples from the audio thread to the WAV file through a ring, keeping lost stretches at
 * their place in time. The producer marks each loss by the number of samples the ring had accepted
 * before it; the spool's thread counts the samples it has written and puts silence in when the two
 * numbers meet. Finishing joins that thread before draining once more, so the writer and its
 * counters have one user at a time.
 */
#include "recorder/capture_spool.h"

#include <algorithm>
#include <array>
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
  // The loop may end with samples still in the ring; finish() drains them after joining.
  thread_ = runtime::spawn("wav_spool", [this](std::stop_token stop) {
    while (runtime::sleep_for(stop, kDrainPeriod)) drain();
  });
}

CaptureSpool::~CaptureSpool() { (void)finish(); }

void CaptureSpool::push(std::span<const std::int16_t> samples) noexcept {
  // If the ring takes 100 of 160 samples, accepted_ is 100 and unplaced_ is 60; the next push with
  // room sends the gap {100, 60} before its own samples. Asking for room first keeps a full ring
  // from spending gap slots on a loss that is still growing.
  std::size_t taken = 0;
  // A gap goes out before the samples after it; while it cannot, those are lost to it as well.
  if (unplaced_ == 0 || (samples_.room() > 0 && gaps_.try_push({accepted_, unplaced_}))) {
    unplaced_ = 0;
    taken = samples_.push_some(samples);
    accepted_ += taken;
  }
  if (taken < samples.size()) {
    unplaced_ += samples.size() - taken;
    lost_.fetch_add(samples.size() - taken);
  }
}

bool CaptureSpool::note(const CaptureNote& note) noexcept { return notes_.try_push(note); }

void CaptureSpool::write(std::span<const std::int16_t> samples) {
  auto written = writer_.append(samples);
  // Later samples are still offered to the writer after a failure; only the log line is held back.
  if (!written && !write_failed_) {
    write_failed_ = true;
    log::error(log_target_, "Failed to write WAV samples: {}", written.error());
  }
}

void CaptureSpool::write_silence(std::uint64_t samples) {
  static constexpr std::array<std::int16_t, kChunkSamples> kSilence{};
  silence_written_ += samples;
  while (samples > 0) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(samples, kSilence.size()));
    write(std::span(kSilence.data(), count));
    samples -= count;
  }
}

void CaptureSpool::fill_gaps() {
  for (;;) {
    if (!next_gap_) next_gap_ = gaps_.try_pop();
    // A gap further on stays in next_gap_, since it has already left the channel and must wait for
    // its place.
    if (!next_gap_ || next_gap_->at != from_ring_) return;
    write_silence(next_gap_->samples);
    next_gap_.reset();
  }
}

void CaptureSpool::drain() {
  if (before_drain_) before_drain_();
  fill_gaps();
  while (const std::size_t count = samples_.pop_some(chunk_)) {
    // Every gap before a popped sample is in gaps_ by now: it was sent before that sample.
    std::span<const std::int16_t> rest(chunk_.data(), count);
    while (!rest.empty()) {
      fill_gaps();
      std::size_t run = rest.size();
      // Stops at the next gap: with from_ring_ at 40, a gap at 100 and 200 samples in hand, 60 are
      // written, then the silence, then the other 140. fill_gaps() has just used up the gaps at
      // this place, so the run is never zero.
      if (next_gap_) run = static_cast<std::size_t>(std::min<std::uint64_t>(run, next_gap_->at - from_ring_));
      write(rest.first(run));
      from_ring_ += run;
      rest = rest.subspan(run);
    }
    fill_gaps();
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
  // Only the loss since the last line: 500 reported before and 800 now logs 300.
  const std::uint64_t samples = lost - lost_reported_;
  lost_reported_ = lost;
  log::warn(log_target_,
            "Audio lost: the file fell behind and {:.2f}s ({} samples) were written as silence",
            static_cast<double>(samples) / sample_rate_, samples);
}

Result<void> CaptureSpool::finish() {
  // The exchange lets one call through, so the destructor does nothing after an explicit finish().
  if (finished_.exchange(true)) return success();
  thread_.request_stop();
  thread_.join();
  drain();
  // A stall that lasted to the end: its loss is the file's last stretch.
  write_silence(lost_.load() - silence_written_);
  report_loss(true);
  return writer_.finish();
}

}  // namespace corvel::recorder
