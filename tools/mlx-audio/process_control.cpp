/*
 * Writes scripted bytes straight to the descriptors, past the stdio buffers, and ends the process
 * at once or from a detached thread.
 */
#include "process_control.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace standin {

namespace {

void write_all(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    // Short writes are continued, but an error drops the rest.
    if (count <= 0) return;
    written += static_cast<std::size_t>(count);
  }
}

}  // namespace

void write_output(const std::vector<OutputLine>& lines) {
  for (const OutputLine& line : lines) {
    write_all(line.to_stderr ? STDERR_FILENO : STDOUT_FILENO, line.bytes);
  }
}

void end_process(const ScriptedExit& exit) {
  write_output(exit.output);
  // A signal wins over a code. Its default action is restored first because main ignores SIGPIPE
  // and, if scripted, SIGTERM.
  if (exit.signal) {
    ::signal(*exit.signal, SIG_DFL);
    ::kill(::getpid(), *exit.signal);
  }
  ::_exit(exit.code.value_or(0));
}

void end_process_later(const ScriptedExit& exit) {
  // The exit is copied, as the thread may outlive the caller's reference.
  std::thread([exit] {
    std::this_thread::sleep_for(std::chrono::milliseconds(exit.delay_ms));
    end_process(exit);
  }).detach();
}

}  // namespace standin
