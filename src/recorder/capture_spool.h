#pragma once
// What an audio callback hands off so that it never waits for the disk or the log: 16-bit
// samples for the WAV file and notes to log. A thread of the spool drains both about every
// 20 ms, so the file on disk trails the audio by that and one buffer at most; a disk that stalls
// longer than the ring holds loses audio, and says how much. What was lost is written as silence
// of its length where it belongs, so the file keeps the time of the audio as it came.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "recorder/wav_writer.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace corvel::recorder {

// A line the audio thread wants logged; `write` formats and logs it on the spool's thread.
struct CaptureNote {
  void (*write)(const CaptureNote& note) = nullptr;
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  std::uint32_t nonzero = 0;
  float peak = 0.0f;
};

class CaptureSpool {
 public:
  // The disk may stall this long before audio is lost.
  static constexpr std::uint32_t kStallSeconds = 60;

  // `sample_rate` is the file's: the ring holds kStallSeconds of it. `log_target` names the owner
  // in the lines logged when the file cannot be written or audio was lost. `before_drain` runs on
  // the spool's thread before each drain; tests hold the writer back with it.
  CaptureSpool(WavWriter writer, std::uint32_t sample_rate, std::string_view log_target,
               std::function<void()> before_drain = {});
  CaptureSpool(const CaptureSpool&) = delete;
  CaptureSpool& operator=(const CaptureSpool&) = delete;
  // Finishes the file if finish() was not called; errors are ignored.
  ~CaptureSpool();

  // Audio thread only (one producer). Never blocks or allocates. What does not fit in the ring
  // is lost: it is counted, becomes silence in the file and, once the stall is over, is logged
  // with how much it was.
  void push(std::span<const std::int16_t> samples) noexcept;
  // False when the notes' ring was full: the note is lost.
  bool note(const CaptureNote& note) noexcept;

  // Any other thread, after the producer has stopped: writes what is pending, ends the thread
  // and finishes the file (the error is the system's text). Later calls succeed and do nothing.
  Result<void> finish();

  // Samples in the file, the silence of lost audio included; once finish() has returned.
  std::uint64_t samples_in_file() const { return writer_.data_bytes() / sizeof(std::int16_t); }
  // Samples the ring had no room for, so far; any thread.
  std::uint64_t samples_lost() const { return lost_.load(); }

 private:
  // `samples` lost just before the ring's sample number `at`. (No member initialisers: the ring
  // asks whether it is nothrow-constructible before this class is complete.)
  struct Gap {
    std::uint64_t at;
    std::uint64_t samples;
  };

  void drain();  // spool thread
  // Writes the silence of every gap that stands at the file's current place; spool thread.
  void fill_gaps();
  void write(std::span<const std::int16_t> samples);  // spool thread
  void write_silence(std::uint64_t samples);           // spool thread
  // Logs the loss of a stall once it is over (or, `final`, at the end); spool thread.
  void report_loss(bool final);

  WavWriter writer_;  // spool thread, then finish()
  const std::uint32_t sample_rate_;
  std::string_view log_target_;  // one of log::target, which lives as long as the process
  std::function<void()> before_drain_;
  bool write_failed_ = false;  // the failure is logged once; spool thread
  std::uint64_t lost_seen_ = 0;      // lost_ at the last drain; spool thread
  std::uint64_t lost_reported_ = 0;  // lost_ up to the last line logged; spool thread
  std::vector<std::int16_t> chunk_;  // what one write takes from the ring; spool thread
  std::uint64_t from_ring_ = 0;       // ring samples written so far; spool thread
  std::uint64_t silence_written_ = 0; // lost samples written as silence so far; spool thread
  std::optional<Gap> next_gap_;       // taken from gaps_, not yet reached; spool thread
  std::uint64_t accepted_ = 0;        // samples the ring took so far; audio thread
  std::uint64_t unplaced_ = 0;        // lost since the last gap was sent; audio thread
  runtime::BoundedChannel<std::int16_t> samples_;
  // Sent before the first sample after them, so the spool sees a gap before it passes its place.
  runtime::BoundedChannel<Gap> gaps_{64};
  runtime::BoundedChannel<CaptureNote> notes_{64};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<bool> finished_{false};
  runtime::TaskHandle thread_;  // last: starts once the members it uses exist
};

}  // namespace corvel::recorder
