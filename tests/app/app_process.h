#pragma once
// The real corvel-voice executable as a child process, with its folders pointed into a test's
// own root. Reads what the child wrote to standard error once it has ended.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "runtime/child.h"

namespace corvel::test {

using Environment = std::vector<std::pair<std::string, std::string>>;

// HOME and the XDG folders under `root`, as support::Paths::under lays them out.
inline Environment folders_under(const std::filesystem::path& root) {
  return {{"HOME", (root / "home").string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_STATE_HOME", (root / "state").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()},
          {"TMPDIR", (root / "tmp").string()}};
}

inline Result<runtime::Child> start_app(Environment environment) {
  runtime::ChildOptions options;
  options.environment = std::move(environment);
  options.stdin_mode = runtime::Stdio::null;
  options.stdout_mode = runtime::Stdio::null;
  options.stderr_mode = runtime::Stdio::pipe;
  return runtime::Child::spawn(CORVEL_TEST_BIN_DIR "/corvel-voice", {}, options);
}

// Everything the child wrote to standard error, up to its end of file.
inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  return text;
}

}  // namespace corvel::test
