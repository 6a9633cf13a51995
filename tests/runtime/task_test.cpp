/*
 * Runs the same checks on three ways to start a task: a thread of its own, a pool, and a pool for
 * blocking work. The start() helper hides the difference, so a test can loop over the kinds and
 * then join through the returned handle. The fixture installs an uncaught handler that records
 * what failing bodies throw, and the tests compare those records after the join. Joins that might
 * hang carry a generous limit.
 */
#include "runtime/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/notify.h"
#include "runtime/timer.h"

namespace corvel::runtime {
namespace {

using namespace std::chrono_literals;

// Long enough that only a broken task misses it, short enough that a broken test still ends.
constexpr auto kPatience = 10s;

enum class Kind { own_thread, pooled, blocking };

// The token of an own-thread task is dropped here, because the pooled kinds take a body without
// one. Tests of stop requests therefore call spawn directly.
TaskHandle start(Kind kind, std::string name, std::function<void()> body) {
  switch (kind) {
    case Kind::own_thread:
      return spawn(std::move(name), [body = std::move(body)](std::stop_token) { body(); });
    case Kind::pooled:
      return spawn_pooled(std::move(name), std::move(body));
    case Kind::blocking:
      return spawn_blocking(std::move(name), std::move(body));
  }
  // Each enumerator returns above; this line only gives the function a value on every path.
  return {};
}

constexpr std::array kAllKinds = {Kind::own_thread, Kind::pooled, Kind::blocking};

struct Report {
  std::string task, type, what;
};

// Collects what reaches the uncaught handler; puts the default back afterwards.
class TaskTest : public ::testing::Test {
 protected:
  TaskTest() {
    // The handler is called from the threads that run the tasks while the test thread may be
    // reading, so both sides take the mutex.
    set_uncaught_handler([this](const std::string& task, const std::string& type,
                                const std::string& what) {
      std::lock_guard<std::mutex> guard(mutex_);
      reports_.push_back({task, type, what});
    });
  }
  // The handler holds a pointer to this fixture. The destructor body runs before the members are
  // destroyed, so the handler is gone before the mutex and the list are.
  ~TaskTest() override { set_uncaught_handler({}); }

  std::vector<Report> reports() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns a copy, so the caller can look through it without the lock.
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::vector<Report> reports_;
};

TEST_F(TaskTest, JoinWithALimitGivesUpOnASlowBodyAndSucceedsOnceItEnds) {
  for (Kind kind : kAllKinds) {
    // The body shares ownership, so the Notify stays alive for as long as the task can still be
    // waiting on it.
    auto release = std::make_shared<Notify>();
    TaskHandle task = start(kind, "slow", [release] { release->wait(); });

    // A join that gives up must leave the handle usable, since the same task is joined again
    // below.
    EXPECT_FALSE(task.join_for(20ms));
    EXPECT_FALSE(task.is_finished());

    release->notify_one();
    EXPECT_TRUE(task.join_for(kPatience));
    EXPECT_TRUE(task.is_finished());
  }
}

TEST_F(TaskTest, StopRequestWakesASleepingLoopAtOnce) {
  using Loop = std::function<void(std::stop_token)>;
  const std::vector<std::pair<const char*, Loop>> loops = {
      {"sleep_for", [](std::stop_token stop) { while (sleep_for(stop, 1h)) {} }},
      {"interval", [](std::stop_token stop) {
         Interval every_hour(1h);
         while (every_hour.tick(stop)) {}
       }},
      {"notify", [](std::stop_token stop) {
         Notify never;
         never.wait(stop);
       }},
  };
  for (const auto& [name, loop] : loops) {
    TaskHandle task = spawn(name, loop);
    // Shows that the loop really is waiting before the stop is requested; a loop that ended by
    // itself would pass the last check for the wrong reason.
    EXPECT_FALSE(task.join_for(20ms)) << name;
    task.request_stop();
    EXPECT_TRUE(task.join_for(kPatience)) << name;
  }
}

TEST_F(TaskTest, ExceptionInABodyIsReportedAndTheProcessGoesOn) {
  const struct {
    std::function<void()> body;
    std::string type, what;
  } cases[] = {
      {[] { throw std::runtime_error("disk went away"); }, "std::runtime_error", "disk went away"},
      {[] { throw std::out_of_range("index 7"); }, "std::out_of_range", "index 7"},
      {[] { throw 42; }, "int", "exception of a type that carries no message"},
  };
  for (Kind kind : kAllKinds) {
    for (const auto& c : cases) {
      // Reports pile up over all kinds and cases within this test, so each round checks for
      // exactly one more than before.
      const std::size_t before = reports().size();
      TaskHandle task = start(kind, "failing-task", c.body);
      ASSERT_TRUE(task.join_for(kPatience));

      // The report must already be there when the join succeeds; a handler called after that point
      // could be missed here.
      const auto seen = reports();
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().task, "failing-task");
      EXPECT_EQ(seen.back().type, c.type);
      EXPECT_EQ(seen.back().what, c.what);
    }
    // The thread or pool that ran the failing bodies still does work.
    bool ran = false;
    EXPECT_TRUE(start(kind, "after", [&ran] { ran = true; }).join_for(kPatience));
    EXPECT_TRUE(ran);
  }
}

TEST_F(TaskTest, DefaultHandlerWritesOneLineToStandardError) {
  // Removes the fixture's handler, so the default one gets this exception.
  set_uncaught_handler({});
  ::testing::internal::CaptureStderr();
  spawn("model-download", [](std::stop_token) { throw std::runtime_error("HTTP 404"); }).join();
  const std::string written = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(written,
            "task \"model-download\" ended by an uncaught exception (std::runtime_error): "
            "HTTP 404\n");
}

TEST_F(TaskTest, HandlerThatThrowsDoesNotEndTheProcess) {
  set_uncaught_handler([](const std::string&, const std::string&, const std::string&) {
    throw std::logic_error("handler broke");
  });
  ::testing::internal::CaptureStderr();
  spawn("reporter", [](std::stop_token) { throw std::runtime_error("first"); }).join();
  const std::string written = ::testing::internal::GetCapturedStderr();

  // A handler that fails must not swallow the first error: the task's name and its message still
  // have to reach standard error.
  EXPECT_NE(written.find("\"reporter\""), std::string::npos) << written;
  EXPECT_NE(written.find("first"), std::string::npos) << written;
}

// Every body waits until all of them run at the same time, which only a pool that grows when
// its threads are busy allows.
TEST_F(TaskTest, PoolsAddThreadsWhileEveryThreadIsBusy) {
  constexpr int kTogether = 12;
  for (Kind kind : {Kind::pooled, Kind::blocking}) {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;
    std::vector<TaskHandle> tasks;
    std::vector<bool> met(kTogether, false);
    for (int i = 0; i < kTogether; ++i) {
      tasks.push_back(start(kind, "together", [&, i] {
        std::unique_lock<std::mutex> lock(mutex);
        ++count;
        arrived.notify_all();
        // Waiting releases the mutex so that the other bodies can arrive; the twelfth makes the
        // count 12 and lets all of them pass. The result is stored with the lock held again, which
        // matters because vector<bool> packs neighbouring elements into shared words.
        met[i] = arrived.wait_for(lock, kPatience, [&] { return count == kTogether; });
      }));
    }
    // Five seconds more than a body's own wait, so a body that gives up can still finish, and the
    // failure then shows in met.
    for (TaskHandle& task : tasks) ASSERT_TRUE(task.join_for(kPatience + 5s));
    for (int i = 0; i < kTogether; ++i) EXPECT_TRUE(met[i]) << "task " << i;
  }
}

TEST_F(TaskTest, BodyCapturesAreReleasedBeforeTheTaskCountsAsFinished) {
  for (Kind kind : kAllKinds) {
    auto resource = std::make_shared<int>(1);
    std::weak_ptr<int> watch = resource;
    // The move leaves the task's body as the only owner, so the watch expires only once the body
    // itself is destroyed.
    TaskHandle task = start(kind, "holder", [resource = std::move(resource)] {});
    task.join();
    EXPECT_TRUE(watch.expired());
  }
}

TEST_F(TaskTest, ThreadCarriesTheTaskNameCutToFifteenBytes) {
  for (Kind kind : kAllKinds) {
    std::string seen;
    start(kind, "transcription-loop", [&seen] {
      // Linux thread names hold 15 bytes and a closing zero. The 18 bytes of "transcription-loop"
      // are cut after the first "l" of "loop". Pool threads must take the name too, although they
      // may have run other tasks before.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen = name;
    }).join();
    EXPECT_EQ(seen, "transcription-l");
  }
}

}  // namespace
}  // namespace corvel::runtime
