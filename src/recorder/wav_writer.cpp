/*
 * Builds a mono WAV file front to back: a fixed header goes out first with both sizes zero, then
 * samples are written behind it straight from memory. A running byte count is compared with the
 * count last stored in the header, and a gap of a second of audio or more makes both size fields
 * be rewritten in place. Finishing stores the final sizes and closes the descriptor; destroying a
 * writer that still holds its descriptor does the same.
 */
#include "recorder/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace corvel::recorder {

static_assert(std::endian::native == std::endian::little, "samples are written as they lie in memory");

namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr off_t kRiffSizeOffset = 4;
constexpr off_t kDataSizeOffset = 40;

std::string system_error() { return std::strerror(errno); }

void put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::array<std::uint8_t, kHeaderBytes> header_for(std::uint32_t sample_rate) {
  std::array<std::uint8_t, kHeaderBytes> header{};
  std::memcpy(header.data() + 0, "RIFF", 4);
  std::memcpy(header.data() + 8, "WAVE", 4);
  std::memcpy(header.data() + 12, "fmt ", 4);
  put_u32(header.data() + 16, 16);               // fmt chunk size
  put_u16(header.data() + 20, 1);                // PCM
  put_u16(header.data() + 22, 1);                // mono
  put_u32(header.data() + 24, sample_rate);
  put_u32(header.data() + 28, sample_rate * 2);  // bytes per second
  put_u16(header.data() + 32, 2);                // block align
  put_u16(header.data() + 34, 16);               // bits per sample
  std::memcpy(header.data() + 36, "data", 4);
  return header;  // both sizes 0 until the first second of audio
}

// Counts into `written` what reached the file, also when a later part fails.
Result<void> write_all(int fd, const void* bytes, std::size_t size, std::uint64_t& written) {
  const auto* next = static_cast<const std::uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t count = ::write(fd, next, size);
    if (count < 0) {
      // A signal that arrives before anything was written is no failure; the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return fail(system_error());
    }
    next += count;
    size -= static_cast<std::size_t>(count);
    written += static_cast<std::uint64_t>(count);
  }
  return success();
}

Result<void> write_u32_at(int fd, off_t offset, std::uint64_t value) {
  std::uint8_t bytes[4];
  put_u32(bytes, wav_size_field(value));
  // pwrite leaves the descriptor's own offset alone, so the next append still lands behind the
  // last sample.
  if (::pwrite(fd, bytes, sizeof bytes, offset) != static_cast<ssize_t>(sizeof bytes)) {
    return fail(system_error());
  }
  return success();
}

}  // namespace

std::uint32_t wav_size_field(std::uint64_t bytes) {
  const std::uint64_t largest = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::min(bytes, largest));
}

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, std::uint32_t sample_rate) {
  // The user's speech: readable by the user alone, never written through a planted link.
  runtime::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The mode given to open counts only when the file is created; fchmod also narrows an existing
  // file that was just truncated.
  if (!file.valid() || ::fchmod(file.get(), 0600) != 0) return fail(system_error());
  const auto header = header_for(sample_rate);
  std::uint64_t header_written = 0;
  if (auto written = write_all(file.get(), header.data(), header.size(), header_written); !written) {
    return std::move(written).take_error();
  }
  return WavWriter(std::move(file), sample_rate);
}

WavWriter::~WavWriter() {
  if (file_.valid()) (void)finish();
}

Result<void> WavWriter::append(std::span<const std::int16_t> samples) {
  // write_all raises data_bytes_ itself, so after a failed write the count still matches what
  // reached the file.
  if (auto written = write_all(file_.get(), samples.data(), samples.size_bytes(), data_bytes_);
      !written) {
    return written;
  }
  // At 16000 Hz a second is 32000 bytes: after appends of 20000 and 15000 bytes the gap is 35000,
  // and the sizes are written.
  if (data_bytes_ - bytes_in_header_ < bytes_per_second_) return success();
  return write_sizes();
}

Result<void> WavWriter::write_sizes() {
  // 36 is the 44-byte header less the 8 bytes of the RIFF tag and its size field, which that size
  // leaves out.
  if (auto riff = write_u32_at(file_.get(), kRiffSizeOffset, data_bytes_ + 36); !riff) return riff;
  if (auto data = write_u32_at(file_.get(), kDataSizeOffset, data_bytes_); !data) return data;
  bytes_in_header_ = data_bytes_;
  return success();
}

Result<void> WavWriter::finish() {
  if (!file_.valid()) return success();
  auto sizes = write_sizes();
  // Taking the descriptor out before the result is looked at leaves the writer finished even on
  // failure, so a second finish or the destructor does nothing.
  runtime::UniqueFd file = std::move(file_);
  if (!sizes) return sizes;
  if (::close(file.release()) != 0) return fail(system_error());
  return success();
}

}  // namespace corvel::recorder
