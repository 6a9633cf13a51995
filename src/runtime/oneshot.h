#pragma once
// A channel for exactly one value between two threads. The receiver learns when the sender
// went away without sending; the sender learns when nobody will receive.
//
//   auto [sender, receiver] = OneShot<bool>::channel();
//   spawn("probe", [sender = std::make_shared<OneShot<bool>::Sender>(std::move(sender))](auto) {
//     sender->send(true);
//   });
//   std::optional<bool> answer = receiver.receive_for(std::chrono::seconds(5));
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvel::runtime {

template <class T>
class OneShot {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;       // guarded by mutex
    bool sender_done = false;     // sent or dropped; guarded by mutex
    bool receiver_gone = false;   // guarded by mutex
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Hands over the value; false when it was already sent or the receiver is gone, in which
    // case the value is destroyed before send returns.
    bool send(T value) {
      if (!shared_) return false;
      {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        if (shared_->sender_done || shared_->receiver_gone) return false;
        shared_->value.emplace(std::move(value));
        shared_->sender_done = true;
      }
      shared_->changed.notify_all();
      return true;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void close() {
      if (!shared_) return;
      {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        shared_->sender_done = true;
      }
      shared_->changed.notify_all();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // Waits for the value; nullopt when the sender went away without sending.
    std::optional<T> receive() {
      if (!shared_) return std::nullopt;
      std::unique_lock<std::mutex> lock(shared_->mutex);
      shared_->changed.wait(lock, [this] { return shared_->sender_done; });
      return take(lock);
    }

    // As receive, giving up after `timeout`; closed() tells a dropped sender from a time-out.
    std::optional<T> receive_for(std::chrono::milliseconds timeout) {
      if (!shared_) return std::nullopt;
      std::unique_lock<std::mutex> lock(shared_->mutex);
      shared_->changed.wait_for(lock, timeout, [this] { return shared_->sender_done; });
      return take(lock);
    }

    // True when nothing is waiting to be received and nothing will be sent any more.
    bool closed() const {
      if (!shared_) return true;
      std::lock_guard<std::mutex> guard(shared_->mutex);
      return shared_->sender_done && !shared_->value.has_value();
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::optional<T> take(std::unique_lock<std::mutex>&) {
      std::optional<T> taken = std::move(shared_->value);
      shared_->value.reset();
      return taken;
    }
    void close() {
      if (!shared_) return;
      std::optional<T> unreceived;  // destroyed after the lock is released
      {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        shared_->receiver_gone = true;
        unreceived = std::move(shared_->value);
        shared_->value.reset();
      }
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace corvel::runtime
