#pragma once
// A value behind its own mutex. Take the lock for as short a time as the work needs, and never
// across an event emission, a window operation or a network request.
#include <mutex>
#include <utility>

namespace corvel::runtime {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Lock {
   public:
    explicit Lock(Guarded& owner) : lock_(owner.mutex_), value_(owner.value_) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Lock lock() { return Lock(*this); }

  // A copy of the value, taken under the lock.
  T get() {
    std::lock_guard<std::mutex> guard(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard<std::mutex> guard(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace corvel::runtime
