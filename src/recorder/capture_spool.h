#pragma once
// What an audio callback hands off so that it never waits for the disk or the log: 16-bit
// samples for the WAV file and notes to log. A thread of the spool drains both about every
// 20 ms, so the file on disk trails the audio by that and one buffer at most.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

// Samples on their way from the audio thread to the file.
struct SampleBlock {
  static constexpr std::size_t kCapacity = 4096;  // 8,192 bytes, 0.256 s at 16 kHz
  std::uint32_t count = 0;
  std::array<std::int16_t, kCapacity> samples;  // the first `count` are set
};

class CaptureSpool {
 public:
  static constexpr std::size_t kBlockSamples = SampleBlock::kCapacity;
  static constexpr std::size_t kBlocks = 256;         // the disk may stall for a minute of audio

  // `log_target` names the owner in the line logged when the file cannot be written.
  CaptureSpool(WavWriter writer, std::string_view log_target);
  CaptureSpool(const CaptureSpool&) = delete;
  CaptureSpool& operator=(const CaptureSpool&) = delete;
  // Finishes the file if finish() was not called; errors are ignored.
  ~CaptureSpool();

  // Audio thread only (one producer). Never blocks or allocates. False when the ring was full:
  // those samples (or that note) are lost.
  bool push(std::span<const std::int16_t> samples) noexcept;
  bool note(const CaptureNote& note) noexcept;

  // Any other thread, after the producer has stopped: writes what is pending, ends the thread
  // and finishes the file (the error is the system's text). Later calls succeed and do nothing.
  Result<void> finish();

 private:
  void drain();  // spool thread

  WavWriter writer_;  // spool thread, then finish()
  std::string_view log_target_;  // one of log::target, which lives as long as the process
  bool write_failed_ = false;  // the failure is logged once; spool thread
  runtime::BoundedChannel<SampleBlock> blocks_{kBlocks};
  runtime::BoundedChannel<CaptureNote> notes_{64};
  std::atomic<bool> finished_{false};
  runtime::TaskHandle thread_;  // last: starts once the members it uses exist
};

}  // namespace corvel::recorder
