#pragma once
// A 16-bit PCM mono WAV file that grows while it is written. The 44-byte header carries the RIFF
// and data sizes 0 until finish() writes them, so a copy taken while recording shows a recording
// in progress. Samples go straight to the file (no buffer of ours), so the file on disk holds
// every sample appended so far. One thread at a time.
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

  // The first failed write ends the call; what was written before it stays in the file.
  Result<void> append(std::span<const std::int16_t> samples);
  // Writes both sizes into the header (RIFF = data bytes + 36) and closes the file. Once.
  Result<void> finish();

  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  explicit WavWriter(runtime::UniqueFd file) : file_(std::move(file)) {}

  runtime::UniqueFd file_;  // invalid once finished
  std::uint64_t data_bytes_ = 0;
};

}  // namespace corvel::recorder
