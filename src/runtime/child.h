#pragma once
// A child process started with posix_spawn. The handle owns the process: dropping it kills
// (SIGKILL) and reaps a child that still runs. Every descriptor we create is close-on-exec and
// the child gets none of ours beyond its three standard streams. One thread at a time may use
// a handle (hold it under a lock to share it).
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/unique_fd.h"
#include "support/result.h"

namespace corvel::runtime {

// Where one standard stream of the child goes.
enum class Stdio {
  inherit,  // ours
  pipe,     // a pipe whose other end the handle holds
  null,     // /dev/null
};

struct ChildOptions {
  // Added to the inherited environment; an entry replaces an inherited one of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  // When set, the child's standard output is this descriptor of ours (a file it then writes
  // without ever opening it by name); stdout_mode is not used.
  int stdout_file = -1;
  // Puts the child into a process group of its own, so signals sent to ours pass it by.
  bool own_process_group = false;
};

// How a child ended: the raw wait status as waitpid(2) reports it.
struct ExitStatus {
  int raw = 0;

  // The exit code, when the process exited by itself.
  std::optional<int> code() const;
  // The signal that ended the process.
  std::optional<int> signal() const;
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string text() const;
};

class Child {
 public:
  // Starts `program` (a path, or a bare name looked up in PATH) with `arguments` after argv[0].
  // On failure the error is the system's description, e.g. "No such file or directory".
  static Result<Child> spawn(const std::string& program, const std::vector<std::string>& arguments,
                             const ChildOptions& options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The exit status when the child has ended, nullopt while it runs; never blocks. Once the
  // child is reaped the same status is answered again.
  Result<std::optional<ExitStatus>> try_wait();
  // As try_wait, waiting up to `timeout` for the end.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  Result<ExitStatus> wait();

  Result<void> kill();  // SIGKILL
  // Sends `number` to the child; does nothing once the child is reaped, as its id may be reused.
  Result<void> signal(int number);

  // The parent's ends of the pipes (-1 when not a pipe or taken). take_* hands over ownership;
  // closing the stdin pipe gives the child end of file.
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Lets the process go: this handle will neither kill nor reap it.
  void detach();

 private:
  Child(pid_t pid, UniqueFd stdin_pipe, UniqueFd stdout_pipe, UniqueFd stderr_pipe);
  void kill_and_reap() noexcept;

  pid_t pid_ = -1;                   // -1 once detached or moved from
  std::optional<ExitStatus> status_;  // set once reaped
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace corvel::runtime
