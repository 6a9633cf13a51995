#pragma once
// A wake-up signal that keeps one permit: a notify given while nobody waits is stored, and the
// next wait completes at once. Several notifies before a wait still leave only one permit.
// Share it between threads (typically through std::shared_ptr); every method is thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace corvel::runtime {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes one waiting thread, or stores the permit when none waits.
  void notify_one();

  void wait();
  // True when notified, false when `timeout` passed first.
  bool wait_for(std::chrono::milliseconds timeout);
  // True when notified, false when `stop` was requested first.
  bool wait(std::stop_token stop);

 private:
  bool take_permit();  // called with mutex_ held

  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool permit_ = false;      // guarded by mutex_
  std::size_t waiting_ = 0;  // threads inside a wait; guarded by mutex_
  std::size_t handed_ = 0;   // wake-ups given to waiting threads, not yet taken; guarded by mutex_
};

}  // namespace corvel::runtime
