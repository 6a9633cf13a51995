/*
 * Checks a wake-up that stores at most one permit: notify_one() leaves it and the next wait uses
 * it up. Waits with a limit or a stop token return true for a permit and false when time or a stop
 * ended them.
 */
#include "runtime/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

namespace corvel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(NotifyTest, PermitGivenBeforeTheWaitIsKeptForIt) {
  Notify done;
  done.notify_one();
  EXPECT_TRUE(done.wait_for(0ms));

  std::stop_source never;
  done.notify_one();
  EXPECT_TRUE(done.wait(never.get_token()));

  done.notify_one();
  done.wait();  // would hang without the stored permit
}

TEST(NotifyTest, SeveralNotifiesBeforeAWaitLeaveOnePermit) {
  Notify wake;
  wake.notify_one();
  wake.notify_one();
  wake.notify_one();
  EXPECT_TRUE(wake.wait_for(0ms));
  EXPECT_FALSE(wake.wait_for(10ms));
}

TEST(NotifyTest, WaitWithoutAPermitTimesOut) {
  Notify wake;
  EXPECT_FALSE(wake.wait_for(10ms));
}

TEST(NotifyTest, NotifyWakesAThreadAlreadyWaiting) {
  Notify wake;
  std::atomic<bool> woken{false};
  std::thread waiter([&] { woken = wake.wait_for(10s); });
  // Extra rounds do no harm, since repeated notifies add up to a single permit.
  while (!woken) {
    wake.notify_one();  // stored or handed over: either way the waiter ends
    std::this_thread::sleep_for(1ms);
  }
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST(NotifyTest, StopEndsAWaitWithoutAPermit) {
  Notify wake;
  std::stop_source stop;
  // Starts as true, so only the wait's own answer can make it false.
  std::atomic<bool> result{true};
  std::thread waiter([&] { result = wake.wait(stop.get_token()); });
  // This may come before or after the waiter begins to wait; both must end it.
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(result);

  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(wake.wait(already.get_token()));
}

}  // namespace
}  // namespace corvel::runtime
