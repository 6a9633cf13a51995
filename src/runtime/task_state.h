#pragma once
// Private: what a TaskHandle shares with the thread that runs its body.
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

#include "runtime/task.h"

namespace corvel::runtime {

struct TaskHandle::State {
  explicit State(std::string task_name) : name(std::move(task_name)) {}

  void finish() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      finished = true;
    }
    ended.notify_all();
  }

  const std::string name;
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;  // guarded by mutex
};

}  // namespace corvel::runtime
