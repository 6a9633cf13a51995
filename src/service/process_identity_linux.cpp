/*
 * A process counts as the server only when both its executable link and its command name in /proc
 * match; a failed read of either gives false.
 */
#include "service/process_identity.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace corvel::service {

namespace {

constexpr const char* kServerName = "mlx-audio";

std::filesystem::path proc_entry(pid_t pid, const char* name) {
  return std::filesystem::path("/proc") / std::to_string(pid) / name;
}

bool executable_is_server(pid_t pid) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink(proc_entry(pid, "exe"), error);
  return !error && target.filename() == kServerName;
}

bool command_name_is_server(pid_t pid) {
  // The entry ends in a line feed, which getline drops before the comparison. A file that did not
  // open makes getline fail.
  std::ifstream file(proc_entry(pid, "comm"));
  std::string name;
  return std::getline(file, name) && name == kServerName;
}

}  // namespace

bool is_server_process(pid_t pid) {
  return executable_is_server(pid) && command_name_is_server(pid);
}

}  // namespace corvel::service
