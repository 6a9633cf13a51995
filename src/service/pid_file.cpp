/*
 * A small JSON record with the server's process id and port is written, parsed and deleted here.
 * Saving and removing both go through pid_file_path(), which prepares the folder first and diverts
 * to an unusable path when that is refused. Parsing is a separate step on text the caller has
 * already read, and it yields either a complete record or none.
 */
#include "service/pid_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <limits>
#include <system_error>

#include "support/json.h"
#include "support/log.h"
#include "support/private_files.h"

namespace corvel::service {

namespace fs = std::filesystem;

namespace {

template <class T>
std::optional<T> unsigned_field(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    // The range check comes before the cast, which would otherwise wrap: a port of 65536 gives
    // none, not 0.
    if (value <= std::numeric_limits<T>::max()) return static_cast<T>(value);
    return std::nullopt;
  }
  // An integer stored as signed may still be non-negative, so the sign is tested before the
  // conversion to unsigned; -1 would otherwise turn into a huge value.
  const auto value = found->get<std::int64_t>();
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

}  // namespace

fs::path pid_folder(const Result<support::Paths>& paths) {
  if (paths) return paths->service_data_dir();
  return fs::path("/tmp") / "corvel-voice";
}

fs::path pid_file_path(const fs::path& folder) {
  // The fallback sits in the shared temporary folder: a folder someone else prepared is not used,
  // and the name then points into a folder that cannot exist.
  if (auto made = support::ensure_private_folder(folder); !made) {
    log::warn(log::target::kLib, "{}", made.error());
    return folder / "refused" / "mlx-audio.pid";
  }
  return folder / "mlx-audio.pid";
}

void save_pid_record(const fs::path& folder, std::uint32_t pid, std::uint16_t port) {
  Json record = Json::object();
  record["pid"] = pid;
  record["port"] = port;
  const int fd = support::open_private_file(pid_file_path(folder), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return;
  const std::string text = dump_json(record);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void remove_pid_record(const fs::path& folder) {
  // The overload taking an error code reports a file-system failure there instead of throwing.
  std::error_code ignored;
  fs::remove(pid_file_path(folder), ignored);
}

std::optional<PidRecord> parse_pid_record(std::string_view text) {
  const auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto pid = unsigned_field<std::uint32_t>(*parsed, "pid");
  const auto port = unsigned_field<std::uint16_t>(*parsed, "port");
  if (!pid || !port) return std::nullopt;
  return PidRecord{*pid, *port};
}

}  // namespace corvel::service
