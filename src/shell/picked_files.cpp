/*
 * Both functions resolve a path to its canonical form before touching one mutex-guarded set, so a
 * symlink or relative spelling matches the file it leads to.
 */
#include "shell/picked_files.h"

#include <mutex>
#include <set>
#include <system_error>

namespace corvel::shell {

namespace {

std::mutex picked_mutex;
std::set<std::filesystem::path> picked;  // resolved

}  // namespace

void remember_picked_file(const std::filesystem::path& file) {
  std::error_code error;
  const auto resolved = std::filesystem::canonical(file, error);
  // A path that cannot be resolved, such as a missing file, is not recorded.
  if (error) return;
  std::lock_guard<std::mutex> guard(picked_mutex);
  picked.insert(resolved);
}

bool was_picked_file(const std::filesystem::path& file) {
  std::error_code error;
  const auto resolved = std::filesystem::canonical(file, error);
  if (error) return false;
  std::lock_guard<std::mutex> guard(picked_mutex);
  return picked.contains(resolved);
}

}  // namespace corvel::shell
