#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace corvel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, SleepRunsItsFullTimeWithoutAStop) {
  std::stop_source stop;
  const auto start = Clock::now();
  EXPECT_TRUE(sleep_for(stop.get_token(), 5ms));
  EXPECT_GE(Clock::now() - start, 5ms);
}

TEST(TimerTest, StopEndsASleepEarly) {
  std::stop_source stop;
  bool completed = true;
  std::thread sleeper([&] { completed = sleep_for(stop.get_token(), 1h); });
  stop.request_stop();
  sleeper.join();
  EXPECT_FALSE(completed);

  EXPECT_FALSE(sleep_for(stop.get_token(), 1h));  // already stopped: no wait at all
}

// One stop request ends every wait on its token together.
TEST(TimerTest, OneStopWakesEveryWaitOnItsToken) {
  std::stop_source stop;
  std::thread waiters[3];
  bool results[3] = {true, true, true};
  waiters[0] = std::thread([&] { results[0] = sleep_for(stop.get_token(), 1h); });
  waiters[1] = std::thread([&] { results[1] = sleep_until(stop.get_token(), Clock::now() + 1h); });
  waiters[2] = std::thread([&] { results[2] = Interval(1h).tick(stop.get_token()); });
  stop.request_stop();
  for (std::thread& waiter : waiters) waiter.join();
  for (bool result : results) EXPECT_FALSE(result);
}

TEST(TimerTest, IntervalTicksAfterEachPeriod) {
  std::stop_source stop;
  const auto start = Clock::now();
  Interval every(2ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(every.tick(stop.get_token()));
  EXPECT_GE(Clock::now() - start, 6ms);  // the first tick waited too
}

TEST(TimerTest, NextTickSkipsTheTicksALateLoopMissed) {
  const Clock::time_point t0{};
  const struct {
    Clock::duration now_after_scheduled;
    Clock::duration period;
    Clock::duration expected_after_scheduled;
  } cases[] = {
      {0ms, 100ms, 100ms},      // on time: the next grid point
      {30ms, 100ms, 100ms},     // a little late: the grid holds
      {100ms, 100ms, 200ms},    // late by exactly one period: that point is past, skip it
      {250ms, 100ms, 300ms},    // missed two ticks: skip both, no burst
      {-50ms, 100ms, 100ms},    // woken early
      {250ms, 0ms, 250ms},      // no period: no grid, tick now
      {250ms, -5ms, 250ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick_after(t0, c.period, t0 + c.now_after_scheduled),
              t0 + c.expected_after_scheduled)
        << "now +" << c.now_after_scheduled.count() << " period " << c.period.count();
  }
}

}  // namespace
}  // namespace corvel::runtime
