/*
 * Wraps a file descriptor in operations that return Result, and interprets the RIFF layout on top
 * of them. Reads and writes loop until the whole span is done, while sizes, seeks and range copies
 * map to single kernel services. Chunk headers are read at explicit offsets, and each header's
 * size gives the offset of the next, which is how the walk in the header file proceeds. The format
 * fields then turn a time into a byte offset on a frame boundary.
 */
#include "streaming/wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace corvel::streaming::wav {

namespace {

// Reads errno, so it must be called directly after the failing call, before anything else can
// overwrite it.
Error system_error() { return Error{std::generic_category().message(errno)}; }

}  // namespace

Result<File> File::open_with(const std::filesystem::path& path, int flags) {
  // O_CLOEXEC keeps the descriptor out of programs started later. The mode counts only when
  // O_CREAT makes a new file, which then belongs to its owner alone.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return system_error();
  return File(runtime::UniqueFd(fd));
}

Result<File> File::open_read(const std::filesystem::path& path) {
  return open_with(path, O_RDONLY);
}

Result<File> File::open_read_write(const std::filesystem::path& path) {
  return open_with(path, O_RDWR);
}

// Work files live in the shared temporary folder: a link planted under the name is not followed.
Result<File> File::create(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links in the
  // folders above are still followed. The file is write-only, so read_exact fails on it.
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
}

Result<std::uint64_t> File::size() const {
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0) return system_error();
  return static_cast<std::uint64_t>(status.st_size);
}

Result<void> File::seek(std::uint64_t offset) {
  // off_t is signed: a larger offset would turn negative in the cast. Seeking past the end
  // succeeds, and a later read then reports the end of the file.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail("offset out of range");
  }
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return system_error();
  return success();
}

Result<void> File::read_exact(std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // A read may deliver fewer bytes than asked for, so the loop continues behind those received.
    // After a failure the buffer may be partly filled and the file position moved.
    const ssize_t got = ::read(fd_.get(), buffer.data() + done, buffer.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system_error();
    if (got == 0) return fail("unexpected end of file");
    done += static_cast<std::size_t>(got);
  }
  return success();
}

Result<void> File::write_all(std::span<const char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return system_error();
    done += static_cast<std::size_t>(put);
  }
  return success();
}

Result<void> File::copy_range_from(const File& source, std::uint64_t offset, std::uint64_t length) {
  auto in = static_cast<loff_t>(offset);
  auto out = static_cast<loff_t>(offset);
  while (length > 0) {
    // With both offsets passed by pointer, the kernel advances `in` and `out` and leaves the file
    // positions of both files alone.
    const ssize_t copied = ::copy_file_range(source.fd_.get(), &in, fd_.get(), &out, length, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0) return system_error();
    // Zero means the source has ended. The result is still success, so success does not prove that
    // all `length` bytes were copied.
    if (copied == 0) break;
    length -= static_cast<std::uint64_t>(copied);
  }
  return success();
}

Result<void> File::set_length(std::uint64_t length) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) return system_error();
  return success();
}

std::uint16_t read_u16(std::span<const char> bytes, std::size_t at) {
  // The casts to unsigned char prevent sign extension where char is signed: 80 BB gives 0xBB80 =
  // 48000. The caller ensures that `at + 1` lies inside the span.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t read_u32(std::span<const char> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(read_u16(bytes, at)) |
         static_cast<std::uint32_t>(read_u16(bytes, at + 2)) << 16;
}

void append_u32(std::string& out, std::uint32_t value) {
  // Writes the lowest byte first whatever the host's byte order: 48000 becomes 80 BB 00 00.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// Compares four bytes without the terminator; the array size admits only four-letter names, such
// as "fmt " with its blank.
bool ChunkHeader::is(const char (&name)[5]) const { return std::memcmp(id.data(), name, 4) == 0; }

std::optional<ChunkHeader> read_chunk_header(File& file, std::uint64_t offset) {
  std::array<char, 8> bytes{};
  // Success leaves the file position at the chunk's body, so a visitor can read it without
  // seeking.
  if (!file.seek(offset).ok() || !file.read_exact(bytes).ok()) return std::nullopt;
  ChunkHeader header{};
  std::memcpy(header.id.data(), bytes.data(), 4);
  header.size = read_u32(bytes, 4);
  return header;
}

bool is_riff_wave(std::span<const char, 12> header) {
  return std::memcmp(header.data(), "RIFF", 4) == 0 &&
         std::memcmp(header.data() + 8, "WAVE", 4) == 0;
}

std::uint64_t next_chunk_offset(std::uint64_t offset, std::uint32_t size) {
  // `offset` is 64 bits wide, so a large `size` does not wrap at 32 bits. A chunk at 12 with size
  // 16 leads to 36; with size 17, a pad byte makes it 38.
  return offset + 8 + size + ((offset + size) % 2);
}

std::optional<Format> parse_format(std::span<const char> body) {
  if (body.size() < 16) return std::nullopt;
  // Channels lie at byte 2, the sample rate at 4 and the bits per sample at 14. The stored byte
  // rate and block size are passed over, as Format computes its own.
  return Format{read_u16(body, 2), read_u32(body, 4), read_u16(body, 14)};
}

std::uint64_t time_to_offset(float seconds, const Format& format) {
  const float product = seconds * static_cast<float>(format.bytes_per_second());
  std::uint64_t bytes = 0;
  // The bound is 2^64; converting a float that large to a 64-bit integer is undefined, so it is
  // capped. NaN fails both comparisons and gives 0.
  if (product >= 18446744073709551616.0f) {
    bytes = std::numeric_limits<std::uint64_t>::max();
  } else if (product > 0) {
    bytes = static_cast<std::uint64_t>(product);
  }
  const std::uint64_t frame = format.frame_size();
  // Rounds down to a whole frame: 0.125 s of 16-bit stereo at 44100 Hz is 22050 bytes, and 22050 /
  // 4 * 4 = 22048.
  return bytes / frame * frame;
}

}  // namespace corvel::streaming::wav
