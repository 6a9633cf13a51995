#pragma once
// The one record of the hub downloads that run or wait to run, and of their cancellation. Each
// download has its own cancel flag from its first moment, so a cancel reaches it at any point:
// while it waits behind a cancelled download of the same model as much as mid-file.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/http_client.h"

namespace corvel::models {

class DownloadCancels {
 public:
  using Flag = std::shared_ptr<support::CancelFlag>;

  // A new download of `id`: from here on a cancel of the id sets its flag.
  Flag enter(const std::string& id);
  // Returns once no other cancelled download of `id` runs, so a download asked for right after a
  // cancel starts in a folder the cancelled one no longer touches.
  void wait_behind_cancelled(const std::string& id, const Flag& own);
  void leave(const std::string& id, const Flag& flag);

  // Under the lock: a cancel is seen only once what it ran under the lock has ended.
  bool is_cancelled(const Flag& flag);
  // Runs `action` under the lock unless the download is cancelled, so a cancel lands wholly
  // before it or wholly after it. False when cancelled.
  bool unless_cancelled(const Flag& flag, const std::function<void()>& action);

  // Sets the flag of every download of `id`, waiting ones included, and runs `while_held` under
  // the lock. Returns how many downloads it reached.
  std::size_t cancel(const std::string& id, const std::function<void()>& while_held = {});

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::multimap<std::string, Flag> downloads_;  // guarded by mutex_; flags are set under it
};

}  // namespace corvel::models
