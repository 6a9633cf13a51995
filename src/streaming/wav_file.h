#pragma once
// Private to the WAV helpers: a file opened for the RIFF walk, and the layout rules the helpers
// share (little-endian fields, the chunk step with its pad byte, the fmt fields, time to offset).
// Every failure is the system's description; the helpers put their own words in front of it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "runtime/unique_fd.h"
#include "support/result.h"

namespace corvel::streaming::wav {

class File {
 public:
  static Result<File> open_read(const std::filesystem::path& path);
  static Result<File> open_read_write(const std::filesystem::path& path);
  // Creates or truncates, permission bits 0666 before the umask.
  static Result<File> create(const std::filesystem::path& path);

  Result<std::uint64_t> size() const;
  Result<void> seek(std::uint64_t offset);
  // Fails with "unexpected end of file" when the file ends first.
  Result<void> read_exact(std::span<char> buffer);
  Result<void> write_all(std::span<const char> bytes);
  // Copies [offset, offset + length) of `source` to the same offset here, inside the kernel;
  // stops early where the source ends.
  Result<void> copy_range_from(const File& source, std::uint64_t offset, std::uint64_t length);
  // Sets the length; bytes added are a hole.
  Result<void> set_length(std::uint64_t length);

 private:
  explicit File(runtime::UniqueFd fd) : fd_(std::move(fd)) {}
  static Result<File> open_with(const std::filesystem::path& path, int flags);

  runtime::UniqueFd fd_;
};

inline constexpr std::uint64_t kFirstChunkOffset = 12;

std::uint16_t read_u16(std::span<const char> bytes, std::size_t at);
std::uint32_t read_u32(std::span<const char> bytes, std::size_t at);
void append_u32(std::string& out, std::uint32_t value);

struct ChunkHeader {
  std::array<char, 4> id;
  std::uint32_t size;
  bool is(const char (&name)[5]) const;
};

// The header at `offset`, or nothing when it cannot be read whole.
std::optional<ChunkHeader> read_chunk_header(File& file, std::uint64_t offset);

// "RIFF" at 0 and "WAVE" at 8.
bool is_riff_wave(std::span<const char, 12> header);

// Where the chunk after the one at `offset` starts: one pad byte follows when offset + size is
// odd.
std::uint64_t next_chunk_offset(std::uint64_t offset, std::uint32_t size);

enum class Step { next, stop };

// The chunk walk the helpers share: from offset 12, `visit(offset, header)` for each chunk
// header until it answers stop (or fails), a header cannot be read, or the next header would
// end past `limit`. The answer tells whether `visit` stopped the walk.
template <class Visit>
Result<bool> walk_chunks(File& file, Visit&& visit, std::uint64_t limit = UINT64_MAX) {
  for (std::uint64_t offset = kFirstChunkOffset; offset + 8 <= limit;) {
    const auto header = read_chunk_header(file, offset);
    if (!header) break;
    Result<Step> step = visit(offset, *header);
    if (!step.ok()) return std::move(step).take_error();
    if (*step == Step::stop) return true;
    offset = next_chunk_offset(offset, header->size);
  }
  return false;
}

struct Format {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;

  std::uint32_t frame_size() const { return channels * (bits_per_sample / 8u); }
  std::uint64_t bytes_per_second() const { return std::uint64_t{frame_size()} * sample_rate; }
};

// The fields of a "fmt " chunk's body; nothing when it is shorter than 16 bytes.
std::optional<Format> parse_format(std::span<const char> body);

// frame size * floor(floor(seconds * bytes per second) / frame size), the product in 32-bit
// floats, negative counting as 0: offsets always fall on whole frames. `frame_size` is not 0.
std::uint64_t time_to_offset(float seconds, const Format& format);

}  // namespace corvel::streaming::wav
