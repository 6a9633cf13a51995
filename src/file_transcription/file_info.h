#pragma once
// What the file view shows of a picked audio file before and while it is transcribed: name,
// size and a duration. A WAV's duration is the one its header states; any other format's is
// estimated from the size and a nominal bit rate of the format. The samples are never read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace corvel::file_transcription {

struct FileInfo {
  std::string name;  // "Unknown" without a valid UTF-8 last component
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string size_display;
  std::string extension;  // upper case; empty without one
  std::optional<double> duration_secs;
  std::optional<std::string> duration_display;
  bool duration_estimated = false;  // from the nominal bit rate, not the file's own header
};

// "512 B", "1.0 KB", "5.0 MB", "1.00 GB".
std::string size_display(std::uint64_t size);
// Bits per second of an upper-case extension; none for formats without a nominal rate.
std::optional<std::uint32_t> nominal_bit_rate(std::string_view extension);
// Whole minutes, a colon and two-digit seconds: 3:05.
std::string duration_display(double seconds);

// FileInfo from the facts alone (no file system): the duration is the estimate.
FileInfo describe_file(const std::string& path, std::uint64_t size);
// Reads the metadata, following links, and a WAV's header; "Failed to read file: {}" when the
// metadata cannot be read. A WAV whose header states no length keeps the estimate.
Result<FileInfo> get_file_info(const std::string& path);

// Keys name, path, sizeBytes, sizeDisplay, extension, durationSecs, durationDisplay,
// durationEstimated.
Json to_json(const FileInfo& info);

}  // namespace corvel::file_transcription
