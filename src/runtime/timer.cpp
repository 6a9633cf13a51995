/*
 * Sleeps until a deadline or a stop request, and computes periodic deadlines on a grid.
 * Interval::tick sleeps to next_, then moves it on with next_tick_after, using the time of waking.
 * A stopped tick leaves next_ unchanged.
 */
#include "runtime/timer.h"

#include <condition_variable>
#include <mutex>

namespace corvel::runtime {

bool sleep_until(std::stop_token stop, Clock::time_point deadline) {
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock<std::mutex> lock(mutex);
  // Only a stop request (which notifies through the token) or the deadline ends the wait.
  stopped.wait_until(lock, stop, deadline, [] { return false; });
  // The predicate is constantly false, so the wait's own result says nothing and the token is
  // asked instead.
  return !stop.stop_requested();
}

bool sleep_for(std::stop_token stop, Clock::duration duration) {
  return sleep_until(std::move(stop), Clock::now() + duration);
}

Interval::Interval(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

Interval Interval::on_clock_grid(Clock::duration period) {
  Interval interval(period);
  interval.next_ = next_tick_after(Clock::time_point{}, period, Clock::now());
  return interval;
}

bool Interval::tick(std::stop_token stop) {
  if (!sleep_until(std::move(stop), next_)) return false;
  next_ = next_tick_after(next_, period_, Clock::now());
  return true;
}

Clock::time_point next_tick_after(Clock::time_point scheduled, Clock::duration period,
                                  Clock::time_point now) {
  if (period <= Clock::duration::zero()) return now;
  if (now < scheduled) return scheduled + period;
  // With scheduled 100, period 10 and now 125, 25 / 10 truncates to 2, giving 100 + 3 * 10 = 130;
  // a now of exactly 120 also gives 130.
  return scheduled + ((now - scheduled) / period + 1) * period;
}

}  // namespace corvel::runtime
