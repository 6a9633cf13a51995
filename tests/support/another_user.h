#pragma once
// Commands run as another local user ("nobody"), for tests of what such a user can reach of
// this user's files. Needs root (the test command runs as root) and runuser.
#include <unistd.h>

#include <optional>
#include <string>

#include "runtime/child.h"

namespace corvel::test {

struct AnotherUsersRun {
  int status = -1;
  std::string output;  // standard output
};

// Runs `script` with sh as nobody, in `folder`.
inline AnotherUsersRun as_another_user(const std::string& script, const std::string& folder = "/") {
  runtime::ChildOptions options;
  options.stdin_mode = runtime::Stdio::null;
  options.stdout_mode = runtime::Stdio::pipe;
  options.stderr_mode = runtime::Stdio::null;
  auto child = runtime::Child::spawn("runuser", {"-u", "nobody", "--", "sh", "-c", "cd \"$0\" && " + script, folder},
                                     options);
  if (!child) return {};
  AnotherUsersRun run;
  char buffer[4096];
  for (ssize_t got; (got = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0;) run.output.append(buffer, got);
  auto status = child->wait();
  if (status) run.status = status->code().value_or(-1);
  return run;
}

// Why commands cannot run as another user here; none when they can.
inline std::optional<std::string> no_other_user() {
  if (::geteuid() != 0) return "not root: cannot act as another user";
  if (as_another_user("test \"$(id -u)\" = 65534").status != 0) return "runuser -u nobody does not work here";
  return std::nullopt;
}

}  // namespace corvel::test
