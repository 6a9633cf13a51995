/*
 * Starts child processes with posix_spawn for the tests, then collects or ends them. Both ways of
 * starting go through spawn, which merges the extra variables into the inherited environment and
 * redirects standard output alone. run_to_end drains a pipe to its end before it asks for the exit
 * status. start_process puts the child at the head of its own process group, and stop_process
 * relies on that when it signals the group and reaps the leader.
 */
#include "shell/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace corvel::shell::testing {
namespace {

std::vector<std::string> merged_environment(const Environment& extra) {
  Environment all;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) all[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // This must follow the copy of environ: with PATH=/a inherited and PATH=/b given, the map ends
  // with the single entry PATH=/b.
  for (const auto& [name, value] : extra) all[name] = value;
  std::vector<std::string> list;
  for (const auto& [name, value] : all) list.push_back(name + "=" + value);
  return list;
}

// The pointers lead into the strings' own buffers, so texts must outlive the list and stay
// unchanged while it is used. The closing null marks the end for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

pid_t spawn(const std::vector<std::string>& argv, const Environment& extra, int output_fd, bool own_group) {
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = merged_environment(extra);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not carry close-on-exec, so the child keeps its standard output
  // while the O_CLOEXEC originals close.
  posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered with the child's own pid, which is why stop_process can
    // signal -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  const int error = posix_spawn(&pid, arguments[0].c_str(), &actions, &attributes, pointers(arguments).data(),
                                pointers(environment).data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Finished run_to_end(const std::vector<std::string>& argv, const Environment& extra) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(argv, extra, pipe_fds[1], false);
  // While the parent still held the write end, the read loop would never see the end of the
  // output.
  close(pipe_fds[1]);
  Finished finished;
  char buffer[4096];
  // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
  // would never exit.
  for (ssize_t read_bytes; (read_bytes = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    finished.output.append(buffer, static_cast<std::size_t>(read_bytes));
  }
  close(pipe_fds[0]);
  if (pid > 0) finished.status = wait_for(pid);
  return finished;
}

pid_t start_process(const std::vector<std::string>& argv, const Environment& extra) {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = spawn(argv, extra, null_fd, true);
  close(null_fd);
  return pid;
}

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);  // the whole group it leads: a driver's browsers end with the driver
  // A group that ignores the request still ends: a test must never hang on its own clean-up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // WNOHANG returns at once, so 100 attempts 50 ms apart give the leader about five seconds
    // before SIGKILL.
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(-pid, SIGKILL);
  wait_for(pid);
}

}  // namespace corvel::shell::testing
