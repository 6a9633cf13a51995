#pragma once
// A fixed-capacity ring for one producer thread and one consumer thread, without locks. The
// producer may be a real-time audio callback: try_push never blocks and never allocates; when
// the ring is full the value is dropped. Share the ring between the two (std::shared_ptr).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvel::runtime {

template <class T>
class BoundedChannel {
  static_assert(std::is_nothrow_default_constructible_v<T> && std::is_nothrow_move_assignable_v<T>,
                "slots are built up front and filled by move on the producer's thread");

 public:
  // All storage is allocated here, once.
  explicit BoundedChannel(std::size_t capacity)
      : capacity_(capacity), slots_(std::make_unique<T[]>(capacity)) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Producer thread only. False when the ring was full and the value was dropped.
  bool try_push(T value) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == capacity_) return false;
    slots_[tail % capacity_] = std::move(value);
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  // Producer thread only. Slots free now; the consumer can only add to them.
  std::size_t room() const noexcept {
    return capacity_ - (tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire));
  }

  // Producer thread only. As many of `values`, first ones first, as there is room for; returns
  // how many were taken (the rest is dropped).
  std::size_t push_some(std::span<const T> values) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t room = capacity_ - (tail - head_.load(std::memory_order_acquire));
    const std::size_t count = std::min(room, values.size());
    for (std::size_t i = 0; i < count; ++i) slots_[(tail + i) % capacity_] = values[i];
    tail_.store(tail + count, std::memory_order_release);
    return count;
  }

  // Consumer thread only. Moves the oldest values into `out`, as many as are pending and fit;
  // returns how many.
  std::size_t pop_some(std::span<T> out) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t pending = tail_.load(std::memory_order_acquire) - head;
    const std::size_t count = std::min(pending, out.size());
    for (std::size_t i = 0; i < count; ++i) out[i] = std::move(slots_[(head + i) % capacity_]);
    head_.store(head + count, std::memory_order_release);
    return count;
  }

  // Consumer thread only. The oldest value, or nullopt when the ring is empty.
  std::optional<T> try_pop() {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
    std::optional<T> value(std::move(slots_[head % capacity_]));
    head_.store(head + 1, std::memory_order_release);
    return value;
  }

  // Consumer thread only. Every value pending now, oldest first.
  std::vector<T> drain() {
    std::vector<T> values;
    while (std::optional<T> value = try_pop()) values.push_back(std::move(*value));
    return values;
  }

 private:
  const std::size_t capacity_;
  const std::unique_ptr<T[]> slots_;
  // Both counters only grow; their difference is the fill. Kept on separate cache lines so the
  // producer and the consumer do not fight over one.
  alignas(64) std::atomic<std::size_t> head_{0};  // next slot to read, written by the consumer
  alignas(64) std::atomic<std::size_t> tail_{0};  // next slot to write, written by the producer
};

}  // namespace corvel::runtime
