/*
 * Keeps one cancel flag per running or waiting download, all under a single mutex. A download
 * calls enter, then wait_behind_cancelled, and leave at the end, which wakes the waiters so they
 * check again.
 */
#include "models/download_cancels.h"

#include <algorithm>

namespace corvel::models {

DownloadCancels::Flag DownloadCancels::enter(const std::string& id) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A multimap, as a cancelled download and its successor can hold the same id at once.
  return downloads_.emplace(id, std::make_shared<support::CancelFlag>(false))->second;
}

void DownloadCancels::wait_behind_cancelled(const std::string& id, const Flag& own) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [&] {
    const auto [first, last] = downloads_.equal_range(id);
    return std::none_of(first, last, [&](const auto& entry) {
      // Skipping its own flag keeps a download that is cancelled while waiting from waiting for
      // itself.
      return entry.second != own && entry.second->load();
    });
  });
}

void DownloadCancels::leave(const std::string& id, const Flag& flag) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto [first, last] = downloads_.equal_range(id);
    const auto found =
        std::find_if(first, last, [&](const auto& entry) { return entry.second == flag; });
    if (found != last) downloads_.erase(found);
  }
  ended_.notify_all();
}

bool DownloadCancels::is_cancelled(const Flag& flag) {
  std::lock_guard<std::mutex> guard(mutex_);
  return flag->load();
}

bool DownloadCancels::unless_cancelled(const Flag& flag, const std::function<void()>& action) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (flag->load()) return false;
  action();
  return true;
}

std::size_t DownloadCancels::cancel(const std::string& id,
                                    const std::function<void()>& while_held) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto [first, last] = downloads_.equal_range(id);
  std::size_t reached = 0;
  for (auto entry = first; entry != last; ++entry, ++reached) entry->second->store(true);
  // Runs even when no download was reached. It must not call back into this object: the mutex
  // isn't recursive.
  if (while_held) while_held();
  return reached;
}

}  // namespace corvel::models
