#include "service/orphan_cleanup.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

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

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream input(file, std::ios::binary);
  if (!input) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(input), {});
}

bool exists_and_signallable(pid_t pid) { return ::kill(pid, 0) == 0; }

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool send_through(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

// Ids above INT32_MAX would turn negative as a pid_t, and kill() would signal a process group.
// The pidfd of the server `pid` names, or -1. The identity is checked after the pidfd is open,
// so what was checked is what the pidfd holds.
int open_left_over_server(std::uint32_t pid, const ServerCheck& is_server) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return -1;
  const auto id = static_cast<pid_t>(pid);
  if (!exists_and_signallable(id)) return -1;
  const int pidfd = open_pidfd(id);
  if (pidfd < 0) return -1;
  if (!is_server(id) || !send_through(pidfd, 0)) {
    ::close(pidfd);
    return -1;
  }
  return pidfd;
}

// Signals go through the pidfd, which keeps naming the process it was opened for: once that one
// is gone, a process given the same id later is never signalled.
void end_process(int pidfd, const Timing& timing) {
  send_through(pidfd, SIGTERM);
  std::this_thread::sleep_for(timing.orphan_term_wait);
  if (!send_through(pidfd, 0)) return;
  send_through(pidfd, SIGKILL);
  std::this_thread::sleep_for(timing.orphan_kill_wait);
}

}  // namespace

void kill_orphan_process(const std::filesystem::path& folder, const Timing& timing,
                         const ServerCheck& is_server) {
  // 1. Read the file; nothing to do without one.
  const auto file = pid_file_path(folder);
  const auto text = read_text(file);
  if (!text) return;
  // 2.-4. End the server it names, if it is one and still alive.
  const auto record = parse_pid_record(*text);
  if (const int pidfd = record ? open_left_over_server(record->pid, is_server) : -1; pidfd >= 0) {
    log::info(log::target::kService, "Killing orphaned mlx-audio process (PID={}, port={})",
              record->pid, record->port);
    end_process(pidfd, timing);
    ::close(pidfd);
  }
  // 5. The file has served its purpose.
  remove_pid_record(folder);
}

}  // namespace corvel::service
