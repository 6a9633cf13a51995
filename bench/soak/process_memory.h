#pragma once
// The memory of this process's descendants as the kernel counts it, for the soak bench.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace corvel::bench {

// Kibibytes, from /proc/PID/status and /proc/PID/smaps_rollup.
struct ProcessMemory {
  pid_t pid = 0;
  std::string name;  // the kernel's short name (15 characters at most)
  long rss_kib = 0;
  long anonymous_kib = 0;  // RssAnon
  long rollup_rss_kib = 0;
  long rollup_anonymous_kib = 0;
  long threads = 0;
  long open_files = 0;
};

std::optional<ProcessMemory> process_memory(pid_t pid);

// Every living process below this one whose name begins with one of `names`.
std::vector<pid_t> descendants_named(const std::vector<std::string>& names);

}  // namespace corvel::bench
