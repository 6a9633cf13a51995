#include "service/pid_file.h"

#include <fstream>
#include <limits>
#include <system_error>

#include "support/json.h"

namespace corvel::service {

namespace fs = std::filesystem;

namespace {

template <class T>
std::optional<T> unsigned_field(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value <= std::numeric_limits<T>::max()) return static_cast<T>(value);
    return std::nullopt;
  }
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
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return folder / "mlx-audio.pid";
}

void save_pid_record(const fs::path& folder, std::uint32_t pid, std::uint16_t port) {
  Json record = Json::object();
  record["pid"] = pid;
  record["port"] = port;
  std::ofstream(pid_file_path(folder), std::ios::binary | std::ios::trunc) << dump_json(record);
}

void remove_pid_record(const fs::path& folder) {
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
