#include "prepare.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "runtime/child.h"

namespace standin {

namespace {

constexpr int kSampleRate = 16000;
constexpr int kBytesPerSample = 2;

std::optional<std::string> make_work_file() {
  const char* folder = std::getenv("TMPDIR");
  std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/mlx-audio-prepared-XXXXXX.wav";
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return pattern;
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

// Only local files, whatever the path looks like ("-", "http://…", a playlist naming addresses):
// the "file:" prefix and the protocol whitelist keep ffmpeg off every other input.
std::optional<std::string> convert(const std::string& input, const std::string& output) {
  corvel::runtime::ChildOptions options;
  options.stdin_mode = corvel::runtime::Stdio::null;
  options.stdout_mode = corvel::runtime::Stdio::null;
  auto ffmpeg = corvel::runtime::Child::spawn(
      "ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file",
                 "-y", "-i", "file:" + input, "-vn", "-ac", "1", "-ar", std::to_string(kSampleRate),
                 "-c:a", "pcm_s16le", "-f", "wav", "file:" + output},
      options);
  if (!ffmpeg) return "cannot run ffmpeg: " + ffmpeg.error();
  const std::string errors = read_to_end(ffmpeg->stderr_fd());
  const auto status = ffmpeg->wait();
  if (!status) return "cannot wait for ffmpeg: " + status.error();
  if (status->code() != 0) return "ffmpeg failed (" + status->text() + "): " + errors;
  return std::nullopt;
}

std::uint32_t little_endian(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The size of the data chunk of a WAV file; none when the file has none.
std::optional<std::uint64_t> data_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char header[12];
  if (!file.read(header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0 ||
      std::memcmp(header + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  char chunk[8];
  while (file.read(chunk, sizeof chunk)) {
    const std::uint32_t size = little_endian(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) return size;
    file.seekg(size + (size & 1), std::ios::cur);
  }
  return std::nullopt;
}

}  // namespace

PrepareOutcome prepare_audio(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return {std::nullopt, 404, "Audio file not found: " + path};
  }
  const auto output = make_work_file();
  if (!output) return {std::nullopt, 500, "Cannot create a work file: " + std::string(std::strerror(errno))};
  if (const auto failure = convert(path, *output)) {
    std::filesystem::remove(*output);
    return {std::nullopt, 422, *failure};
  }
  const auto bytes = data_bytes(*output);
  if (!bytes) {
    std::filesystem::remove(*output);
    return {std::nullopt, 500, "ffmpeg wrote no WAV data for " + path};
  }
  const std::uint64_t samples = *bytes / kBytesPerSample;
  return {PreparedAudio{*output, static_cast<double>(samples) / kSampleRate, samples}, 200, ""};
}

}  // namespace standin
