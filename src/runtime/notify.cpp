/*
 * Blocks threads until a notification reaches them, using state guarded by one mutex. notify_one
 * adds to handed_ or sets permit_. Each wait tries take_permit first, and sleeps, counted in
 * waiting_, only when that finds nothing.
 */
#include "runtime/notify.h"

namespace corvel::runtime {

void Notify::notify_one() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A wake-up is handed to a waiter rather than stored, so two notifies wake two waiters.
    if (waiting_ > handed_) {
      ++handed_;
    } else {
      // One sleeper, two quick notifies: handed_ becomes 1, then 1 > 1 fails and the second is
      // stored.
      permit_ = true;
    }
  }
  changed_.notify_one();
}

bool Notify::take_permit() {
  if (handed_ > 0) {
    --handed_;
    return true;
  }
  if (permit_) {
    permit_ = false;
    return true;
  }
  return false;
}

void Notify::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (take_permit()) return;
  ++waiting_;
  changed_.wait(lock, [this] { return handed_ > 0; });
  --waiting_;
  take_permit();
}

bool Notify::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (take_permit()) return true;
  ++waiting_;
  changed_.wait_for(lock, timeout, [this] { return handed_ > 0; });
  --waiting_;
  // A notify that lands just as the time runs out still counts, because the answer comes from
  // take_permit.
  return take_permit();
}

bool Notify::wait(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (take_permit()) return true;
  ++waiting_;
  changed_.wait(lock, stop, [this] { return handed_ > 0; });
  --waiting_;
  return take_permit();
}

}  // namespace corvel::runtime
