/*
 * Runs small lambdas through run_on_helper_thread and checks where they ran, how much stack they
 * had and how failures come back. Both an exception in the work and a thread that cannot be
 * created must reach the caller as a failed result.
 */
#include "app/helper_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace corvel::app {
namespace {

std::size_t own_stack_bytes() {
  pthread_attr_t attributes;
  pthread_getattr_np(pthread_self(), &attributes);
  std::size_t bytes = 0;
  pthread_attr_getstacksize(&attributes, &bytes);
  pthread_attr_destroy(&attributes);
  return bytes;
}

TEST(HelperThread, RunsTheWorkOnAThreadWithTheAskedStack) {
  constexpr std::size_t kBytes = 8 * 1024 * 1024;
  // The lambda writes both locals by reference, so the helper must have finished its work before
  // the call returns.
  std::size_t seen = 0;
  pthread_t worker{};
  auto done = run_on_helper_thread(kBytes, [&] {
    seen = own_stack_bytes();
    worker = pthread_self();
  });
  ASSERT_TRUE(done.ok()) << done.error();
  // At least, not exactly: the system may round a stack size up.
  EXPECT_GE(seen, kBytes);
  EXPECT_FALSE(pthread_equal(worker, pthread_self()));
}

TEST(HelperThread, WorkThatThrowsIsAFailureNotACrash) {
  auto done = run_on_helper_thread(1024 * 1024, [] { throw std::runtime_error("no pages"); });
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "The helper thread failed: no pages");
}

TEST(HelperThread, ImpossibleStackIsAFailureToCreateTheThread) {
  // One byte is below the smallest stack pthreads accept, so creation itself fails.
  auto done = run_on_helper_thread(1, [] {});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().rfind("Failed to spawn the helper thread: ", 0), 0u) << done.error();
}

}  // namespace
}  // namespace corvel::app
