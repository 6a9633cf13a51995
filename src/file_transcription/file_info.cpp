/*
 * Turns a path and a byte count into what the file view shows. describe_file() works out a
 * complete answer without touching the disk, with a duration estimated from the extension;
 * get_file_info() supplies the size from stat and, for a WAV, overwrites that estimate with the
 * header's duration.
 */
#include "file_transcription/file_info.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "streaming/wav_helpers.h"
#include "support/utf8.h"

namespace corvel::file_transcription {

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string size_display(std::uint64_t size) {
  // The limits are tested on the unrounded byte count, so 1048575 bytes still count as KB and
  // print as "1024.0 KB".
  if (size < kKiB) return fmt::format("{} B", size);
  if (size < kMiB) return fmt::format("{:.1f} KB", static_cast<double>(size) / kKiB);
  if (size < kGiB) return fmt::format("{:.1f} MB", static_cast<double>(size) / kMiB);
  return fmt::format("{:.2f} GB", static_cast<double>(size) / kGiB);
}

std::optional<std::uint32_t> nominal_bit_rate(std::string_view extension) {
  if (extension == "WAV") return 1'536'000;
  if (extension == "FLAC") return 800'000;
  if (extension == "MP3") return 192'000;
  if (extension == "OGG") return 160'000;
  if (extension == "M4A" || extension == "AAC") return 128'000;
  return std::nullopt;
}

// Whole units as a 32-bit integer, held at its limits (a double beyond them has no int value).
std::int32_t whole(double value) {
  const double floored = std::floor(value);
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // here instead of reaching the cast.
  if (!(floored > std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (floored >= std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(floored);
}

std::string duration_display(double seconds) {
  // Both parts are floored and there is no hours field: 3725.9 s gives 62 and 5, shown as "62:05".
  const std::int32_t minutes = whole(seconds / 60);
  const std::int32_t rest = whole(std::fmod(seconds, 60));
  return fmt::format("{}:{:02}", minutes, rest);
}

FileInfo describe_file(const std::string& path, std::uint64_t size) {
  const std::filesystem::path as_path(path);
  std::string name = as_path.filename().string();
  FileInfo info;
  // A path ending in a slash has an empty last component, and so gets the placeholder too.
  info.name = (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) ? "Unknown"
                                                                                      : name;
  info.path = path;
  info.size_bytes = size;
  info.size_display = size_display(size);
  std::string extension = as_path.filename().extension().string();
  // extension() includes the dot; a bare "." becomes empty here.
  if (!extension.empty()) extension.erase(0, 1);
  info.extension = utf8::is_valid(extension) ? ascii_upper(extension) : "";
  if (auto rate = nominal_bit_rate(info.extension)) {
    // Bytes to bits over bits per second: an MP3 of 1920000 bytes is 15360000 / 192000 = 80 s,
    // shown as "1:20". The cast comes first so that the multiplication cannot overflow the
    // integer.
    info.duration_secs = static_cast<double>(size) * 8 / *rate;
    info.duration_display = duration_display(*info.duration_secs);
    info.duration_estimated = true;
  }
  return info;
}

Result<FileInfo> get_file_info(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) {
    // Saved at once, since later library calls may change errno.
    const int error = errno;
    return fail(fmt::format("Failed to read file: {} (os error {})", std::strerror(error), error));
  }
  FileInfo info = describe_file(path, static_cast<std::uint64_t>(facts.st_size));
  if (info.extension == "WAV") {
    // The number, its text and the estimated flag change together; without a stated duration all
    // three keep the values of the estimate.
    if (const auto stated = streaming::wav_stated_duration(path)) {
      info.duration_secs = *stated;
      info.duration_display = duration_display(*stated);
      info.duration_estimated = false;
    }
  }
  return info;
}

Json to_json(const FileInfo& info) {
  Json json = Json::object();
  json["name"] = info.name;
  json["path"] = info.path;
  json["sizeBytes"] = info.size_bytes;
  json["sizeDisplay"] = info.size_display;
  json["extension"] = info.extension;
  json["durationSecs"] = json_or_null(info.duration_secs);
  json["durationDisplay"] = json_or_null(info.duration_display);
  json["durationEstimated"] = info.duration_estimated;
  return json;
}

}  // namespace corvel::file_transcription
