/*
 * Reads the kernel's text files under /proc afresh on each call and keeps nothing between calls. A
 * process's stat file gives its name and parent and decides whether it counts as present. The
 * search for descendants follows those parent links upwards, and the memory figures come from
 * further files of the same process.
 */
#include "soak/process_memory.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace corvel::bench {
namespace {

namespace fs = std::filesystem;

std::string proc_file(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// "Name:   value kB" lines of a /proc file, as numbers by name.
std::map<std::string, long> fields_of(const std::string& path) {
  std::map<std::string, long> fields;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream value(line.substr(colon + 1));
    long number = 0;
    if (value >> number) fields[line.substr(0, colon)] = number;
  }
  return fields;
}

struct Stat {
  std::string name;
  pid_t parent = 0;
};

std::optional<Stat> stat_of(pid_t pid) {
  std::ifstream in(proc_file(pid, "stat"));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name may itself hold blanks and brackets, so it runs from the first "(" to the last ")":
  // "7 (a) b) S 3" gives the name "a) b" and the parent 3.
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  Stat stat{line.substr(open + 1, close - open - 1), 0};
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  rest >> state >> stat.parent;
  return stat;
}

// Climbs from parent to parent until it meets this process, and gives up at parent 1 or 0 or when
// an ancestor is gone. This process is not below itself.
bool below_us(pid_t pid) {
  for (auto up = stat_of(pid); up && up->parent > 1; up = stat_of(up->parent)) {
    if (up->parent == getpid()) return true;
  }
  return false;
}

}  // namespace

std::optional<ProcessMemory> process_memory(pid_t pid) {
  const auto stat = stat_of(pid);
  if (!stat) return std::nullopt;
  // A missing file or field reads as 0, since the map's [] inserts a zero.
  auto status = fields_of(proc_file(pid, "status"));
  auto rollup = fields_of(proc_file(pid, "smaps_rollup"));
  ProcessMemory memory{pid, stat->name, status["VmRSS"], status["RssAnon"], rollup["Rss"], rollup["Anonymous"],
                       status["Threads"], 0};
  std::error_code error;
  for (auto it = fs::directory_iterator(proc_file(pid, "fd"), error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    ++memory.open_files;
  }
  return memory;
}

std::vector<pid_t> descendants_named(const std::vector<std::string>& names) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Names that are not numbers, such as "self", become 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    const auto stat = pid > 0 ? stat_of(pid) : std::nullopt;
    if (!stat) continue;
    bool wanted = false;
    for (const auto& name : names) wanted = wanted || stat->name.rfind(name, 0) == 0;
    if (wanted && below_us(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace corvel::bench
