#pragma once
// Waits that end at once when their stop_token is requested, so every periodic loop can be
// woken and ended.
#include <chrono>
#include <stop_token>

namespace corvel::runtime {

using Clock = std::chrono::steady_clock;

// Sleeps `duration`; false when `stop` was requested first (or already).
bool sleep_for(std::stop_token stop, Clock::duration duration);
bool sleep_until(std::stop_token stop, Clock::time_point deadline);

// Ticks every `period` on a fixed grid: the first tick comes one period after construction; a
// loop that falls behind gets one tick at once and then rejoins the grid, skipping the ticks it
// missed instead of bursting through them. Used by one thread.
class Interval {
 public:
  explicit Interval(Clock::duration period);
  // On the clock's own grid: the first tick comes at the next multiple of `period` since the
  // clock's epoch, so that loops of the same period on different threads tick together.
  static Interval on_clock_grid(Clock::duration period);

  // Waits for the next tick; false when `stop` was requested first.
  bool tick(std::stop_token stop);

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// The first grid point `scheduled + k * period` (k >= 1) later than `now`, once the tick at
// `scheduled` has fired. A period of zero or less has no grid: the next tick is `now`.
Clock::time_point next_tick_after(Clock::time_point scheduled, Clock::duration period,
                                  Clock::time_point now);

}  // namespace corvel::runtime
