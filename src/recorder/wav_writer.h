#pragma once
// A 16-bit PCM mono WAV file that grows while it is written. Samples go straight to the file (no
// buffer of ours), so the file on disk holds every sample appended so far, and the 44-byte
// header's RIFF and data sizes are brought up to date after every second of audio appended: a
// recording cut off by a crash is a valid WAV missing at most its last second. One thread at a
// time.
#include <cstdint>
#include <filesystem>
#include <span>

#include "runtime/unique_fd.h"
#include "support/result.h"

namespace corvel::recorder {

// What a 32-bit size field of the header holds for `bytes`: a size past 4 GiB cannot be said
// there, and the largest one is the nearest.
std::uint32_t wav_size_field(std::uint64_t bytes);

class WavWriter {
 public:
  // Creates or truncates `path` (permission bits 0666 before the umask) and writes the header
  // for `sample_rate` Hz. The error is the system's description.
  static Result<WavWriter> create(const std::filesystem::path& path, std::uint32_t sample_rate);

  WavWriter(WavWriter&&) noexcept = default;
  WavWriter& operator=(WavWriter&&) noexcept = default;
  // A writer dropped unfinished is finished here; errors are ignored.
  ~WavWriter();

  // The first failed write ends the call; what was written before it stays in the file. Once
  // another second of audio has reached the file, the header's sizes are written too.
  Result<void> append(std::span<const std::int16_t> samples);
  // Writes both sizes into the header (RIFF = data bytes + 36) and closes the file. Once.
  Result<void> finish();

  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  WavWriter(runtime::UniqueFd file, std::uint32_t sample_rate)
      : file_(std::move(file)), bytes_per_second_(std::uint64_t{sample_rate} * 2) {}
  // RIFF = data bytes + 36, and the data size.
  Result<void> write_sizes();

  runtime::UniqueFd file_;  // invalid once finished
  std::uint64_t bytes_per_second_;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t bytes_in_header_ = 0;  // the data size the header holds
};

}  // namespace corvel::recorder
