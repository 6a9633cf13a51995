/*
 * Runs one callable on a new pthread and blocks until it ends, carrying an exception back as text
 * through a Job on the caller's stack.
 */
#include "app/helper_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace corvel::app {

namespace {

struct Job {
  const std::function<void()>& work;
  std::optional<std::string> failure;
};

void* run_job(void* argument) {
  Job& job = *static_cast<Job*>(argument);
  try {
    job.work();
  } catch (const std::exception& error) {
    // An exception leaving a thread's start function would end the process, so it is turned into
    // text here.
    job.failure = error.what();
  } catch (...) {
    job.failure = "unknown exception";
  }
  return nullptr;
}

}  // namespace

Result<void> run_on_helper_thread(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    return fail(std::string("Failed to spawn the helper thread: ") + std::strerror(error));
  }
  Job job{work, std::nullopt};
  pthread_t thread;
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  // Skipped when the stack size was refused, for instance below the system minimum; either error
  // code then reaches the same message.
  if (error == 0) error = pthread_create(&thread, &attributes, run_job, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    return fail(std::string("Failed to spawn the helper thread: ") + std::strerror(error));
  }
  // Until this returns, the thread may still be using job and work.
  pthread_join(thread, nullptr);
  if (job.failure) return fail("The helper thread failed: " + *job.failure);
  return success();
}

}  // namespace corvel::app
