#pragma once
// Child processes for the shell's tests: the test application and WebKitWebDriver.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace corvel::shell::testing {

using Environment = std::map<std::string, std::string>;  // added to (or replacing in) our own

struct Finished {
  int status = -1;     // exit status, or -1 when the process did not exit normally
  std::string output;  // standard output
};

// Runs a program to its end, with its standard output captured.
Finished run_to_end(const std::vector<std::string>& argv, const Environment& extra);

// Starts a program in the background (output to /dev/null) as the leader of a process group of
// its own; stop_process ends that group, so what the program started ends with it.
pid_t start_process(const std::vector<std::string>& argv, const Environment& extra);
void stop_process(pid_t pid);

}  // namespace corvel::shell::testing
