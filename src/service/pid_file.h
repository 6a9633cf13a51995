#pragma once
// The PID file that names the server last started, so that a server outliving the application is
// found and ended by the next start. Every file-system failure here is ignored by design: the file
// is a hint, and an unreadable one is deleted by the next clean-up.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/paths.h"
#include "support/result.h"

namespace corvel::service {

struct PidRecord {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;

  bool operator==(const PidRecord&) const = default;
};

// The folder of the PID file: the service data folder, or /tmp/corvel-voice when the user's
// folders could not be resolved.
std::filesystem::path pid_folder(const Result<support::Paths>& paths);

// folder / "mlx-audio.pid", creating the folder and its parents (failure ignored).
std::filesystem::path pid_file_path(const std::filesystem::path& folder);

// Writes {"pid":…,"port":…} compactly, replacing earlier content.
void save_pid_record(const std::filesystem::path& folder, std::uint32_t pid, std::uint16_t port);
void remove_pid_record(const std::filesystem::path& folder);

// Both keys required, each value in its type's range, other keys ignored.
std::optional<PidRecord> parse_pid_record(std::string_view text);

}  // namespace corvel::service
