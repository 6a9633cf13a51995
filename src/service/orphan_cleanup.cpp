#include "service/orphan_cleanup.h"

#include <signal.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "service/pid_file.h"
#include "service/process_identity.h"
#include "support/log.h"

namespace corvel::service {

namespace {

constexpr std::string_view kTarget = "corvel_voice_lib::service";

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream input(file, std::ios::binary);
  if (!input) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(input), {});
}

bool exists_and_signallable(pid_t pid) { return ::kill(pid, 0) == 0; }

// Ids above INT32_MAX would turn negative as a pid_t, and kill() would signal a process group.
bool is_left_over_server(std::uint32_t pid, const std::function<bool(pid_t)>& is_server) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  const auto id = static_cast<pid_t>(pid);
  return exists_and_signallable(id) && is_server(id);
}

void end_process(pid_t pid, const Timing& timing) {
  ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(timing.orphan_term_wait);
  if (!exists_and_signallable(pid)) return;
  ::kill(pid, SIGKILL);
  std::this_thread::sleep_for(timing.orphan_kill_wait);
}

}  // namespace

void kill_orphan_process(const std::filesystem::path& folder, const Timing& timing,
                         const std::function<bool(pid_t)>& is_server) {
  // 1. Read the file; nothing to do without one.
  const auto file = pid_file_path(folder);
  const auto text = read_text(file);
  if (!text) return;
  // 2.-4. End the server it names, if it is one and still alive.
  if (const auto record = parse_pid_record(*text);
      record && is_left_over_server(record->pid, is_server)) {
    log::info(kTarget, "Killing orphaned mlx-audio process (PID={}, port={})", record->pid,
              record->port);
    end_process(static_cast<pid_t>(record->pid), timing);
  }
  // 5. The file has served its purpose.
  remove_pid_record(folder);
}

}  // namespace corvel::service
