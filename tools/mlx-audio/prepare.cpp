#include "prepare.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "runtime/child.h"
#include "runtime/unique_fd.h"

namespace standin {

namespace {

using corvel::runtime::UniqueFd;

constexpr int kSampleRate = 16000;
constexpr int kBytesPerSample = 2;
constexpr std::uint64_t kBytesPerSecond = kSampleRate * kBytesPerSample;
constexpr off_t kHeaderBytes = 44;

// No honest input lasts longer than its size allows at the lowest rate its kind of coding goes
// down to: 4 kHz 8-bit mono for plain samples (µ-law and A-law among them), 2 bits a sample at
// 4 kHz for ADPCM, 400 bit/s (the most frugal speech codec) for any other coding. A header that
// claims less (1 Hz, say) would otherwise fill the folder with gigabytes.
std::uint64_t least_bytes_per_second(const std::string& codec) {
  if (codec.starts_with("pcm_")) return 4000;
  if (codec.starts_with("adpcm_")) return 1000;
  return 50;
}
// Whatever the input, never more than this is prepared.
constexpr std::uint64_t kMostSeconds = 12 * 3600;

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

bool write_all_at(int fd, const char* bytes, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t count = ::pwrite(fd, bytes, size, offset);
    if (count <= 0) return false;
    bytes += count;
    size -= static_cast<std::size_t>(count);
    offset += count;
  }
  return true;
}

// The codec of the input's first audio stream, as ffprobe names it; empty when it cannot tell.
std::string audio_codec(const std::string& input) {
  corvel::runtime::ChildOptions options;
  options.stdin_mode = corvel::runtime::Stdio::null;
  options.stderr_mode = corvel::runtime::Stdio::null;
  auto ffprobe = corvel::runtime::Child::spawn(
      "ffprobe", {"-v", "error", "-protocol_whitelist", "file", "-select_streams", "a:0",
                  "-show_entries", "stream=codec_name", "-of", "csv=p=0", "file:" + input},
      options);
  if (!ffprobe) return "";
  std::string codec = read_to_end(ffprobe->stdout_fd());
  (void)ffprobe->wait();
  codec.erase(std::find_if(codec.begin(), codec.end(), [](char c) { return c == '\n' || c == ','; }),
              codec.end());
  return codec;
}

// The longest the prepared audio of an input of `bytes` may last, with why nothing longer is.
struct DurationLimit {
  std::uint64_t seconds;
  std::string why;
};

DurationLimit duration_limit(std::uint64_t bytes, const std::string& codec) {
  const std::uint64_t by_size = std::max<std::uint64_t>(1, bytes / least_bytes_per_second(codec));
  if (by_size >= kMostSeconds) return {kMostSeconds, "the most that is prepared"};
  return {by_size, "more than " + std::to_string(bytes) + " bytes of " + (codec.empty() ? "audio" : codec) +
                       " can hold"};
}

// Only local files, whatever the path looks like ("-", "http://…", a playlist naming addresses):
// the "file:" prefix and the protocol whitelist keep ffmpeg off every other input. The samples go
// to `output` through the descriptor ffmpeg inherits, never by name, and stop one second past
// `seconds`, so that a longer input is told from one that ends there.
std::optional<std::string> convert(const std::string& input, int output, std::uint64_t seconds) {
  corvel::runtime::ChildOptions options;
  options.stdin_mode = corvel::runtime::Stdio::null;
  options.stdout_file = output;
  auto ffmpeg = corvel::runtime::Child::spawn(
      "ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file",
                 "-i", "file:" + input, "-vn", "-ac", "1", "-ar", std::to_string(kSampleRate),
                 "-c:a", "pcm_s16le", "-f", "s16le", "-t", std::to_string(seconds + 1), "pipe:1"},
      options);
  if (!ffmpeg) return "cannot run ffmpeg: " + ffmpeg.error();
  const std::string errors = read_to_end(ffmpeg->stderr_fd());
  const auto status = ffmpeg->wait();
  if (!status) return "cannot wait for ffmpeg: " + status.error();
  if (status->code() != 0) return "ffmpeg failed (" + status->text() + "): " + errors;
  return std::nullopt;
}

void put_le(char* at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::array<char, kHeaderBytes> wav_header(std::uint32_t data_bytes) {
  std::array<char, kHeaderBytes> header{};
  std::memcpy(header.data(), "RIFF", 4);
  put_le(header.data() + 4, 36 + data_bytes, 4);
  std::memcpy(header.data() + 8, "WAVEfmt ", 8);
  put_le(header.data() + 16, 16, 4);
  put_le(header.data() + 20, 1, 2);  // plain samples
  put_le(header.data() + 22, 1, 2);  // mono
  put_le(header.data() + 24, kSampleRate, 4);
  put_le(header.data() + 28, kBytesPerSecond, 4);
  put_le(header.data() + 32, kBytesPerSample, 2);
  put_le(header.data() + 34, 8 * kBytesPerSample, 2);
  std::memcpy(header.data() + 36, "data", 4);
  put_le(header.data() + 40, data_bytes, 4);
  return header;
}

// The work file, made 0600 in $TMPDIR (or /tmp) and held open: it is only ever written through
// this descriptor, so a file someone puts under its name gets nothing. Emptied and removed unless
// kept.
class WorkFile {
 public:
  static std::optional<WorkFile> create() {
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder && *folder ? folder : "/tmp") + "/mlx-audio-prepared-XXXXXX.wav";
    UniqueFd fd(::mkostemps(path.data(), 4, O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    return WorkFile(std::move(path), std::move(fd));
  }
  WorkFile(WorkFile&&) = default;
  ~WorkFile() {
    if (!fd_.valid() || kept_) return;
    (void)::ftruncate(fd_.get(), 0);
    if (still_named()) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // True while the name still leads to this file, not to one put in its place.
  bool still_named() const {
    struct stat named {};
    struct stat held {};
    return ::lstat(path_.c_str(), &named) == 0 && ::fstat(fd_.get(), &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  }
  void keep() { kept_ = true; }

 private:
  WorkFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  UniqueFd fd_;
  bool kept_ = false;
};

}  // namespace

PrepareOutcome prepare_audio(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return {std::nullopt, 404, "Audio file not found: " + path};
  }
  auto work = WorkFile::create();
  if (!work) return {std::nullopt, 500, "Cannot create a work file: " + std::string(std::strerror(errno))};
  // The samples follow the header, which is written once their length is known.
  if (::lseek(work->fd(), kHeaderBytes, SEEK_SET) != kHeaderBytes) {
    return {std::nullopt, 500, "Cannot write the work file: " + std::string(std::strerror(errno))};
  }
  const DurationLimit limit = duration_limit(static_cast<std::uint64_t>(info.st_size), audio_codec(path));
  // The conversion runs a second past the limit; a folder that cannot take that much (one in
  // memory, say) is not filled to find out.
  const std::uint64_t most_bytes = kHeaderBytes + (limit.seconds + 1) * kBytesPerSecond;
  struct statvfs space {};
  if (::fstatvfs(work->fd(), &space) != 0) {
    return {std::nullopt, 500, "Cannot read the free space for the work file: " + std::string(std::strerror(errno))};
  }
  const std::uint64_t free_bytes = std::uint64_t{space.f_bavail} * space.f_frsize;
  if (most_bytes > free_bytes) {
    const std::string folder = work->path().substr(0, work->path().rfind('/'));
    return {std::nullopt, 507,
            "Refusing " + path + ": it may convert to " + std::to_string(most_bytes) + " bytes (" +
                std::to_string(limit.seconds) + " s of audio, " + limit.why + "), more than the " +
                std::to_string(free_bytes) + " bytes free in " + folder};
  }
  if (const auto failure = convert(path, work->fd(), limit.seconds)) return {std::nullopt, 422, *failure};

  struct stat written {};
  if (::fstat(work->fd(), &written) != 0) {
    return {std::nullopt, 500, "Cannot read the work file: " + std::string(std::strerror(errno))};
  }
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(std::max(written.st_size, kHeaderBytes) - kHeaderBytes);
  if (data_bytes > limit.seconds * kBytesPerSecond) {
    return {std::nullopt, 422,
            "Refusing " + path + ": it converts to more than " + std::to_string(limit.seconds) +
                " s of audio, " + limit.why};
  }
  const auto header = wav_header(static_cast<std::uint32_t>(data_bytes));
  if (!write_all_at(work->fd(), header.data(), header.size(), 0)) {
    return {std::nullopt, 500, "Cannot write the work file: " + std::string(std::strerror(errno))};
  }
  if (!work->still_named()) {
    return {std::nullopt, 500, "The work file " + work->path() + " was replaced while it was written"};
  }
  work->keep();
  const std::uint64_t samples = data_bytes / kBytesPerSample;
  return {PreparedAudio{work->path(), static_cast<double>(samples) / kSampleRate, samples}, 200, ""};
}

}  // namespace standin
