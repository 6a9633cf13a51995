#pragma once
// A value behind a blocking mutex that turns poisoned when a holder leaves by an exception: the
// value may then be half-changed, so every later lock fails with the same text until the
// process ends, instead of working on it.
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "support/result.h"

namespace corvel::history {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Poisonable {
 public:
  explicit Poisonable(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_on_entry_) {
        owner_->poisoned_ = true;
      }
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_on_entry_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_on_entry_;
  };

  Result<Guard> lock() {
    Guard guard(*this);
    if (poisoned_) return fail(kPoisonedLock);
    return guard;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace corvel::history
