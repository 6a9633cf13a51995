#pragma once
// Private: a pool that grows by one thread whenever work arrives and every thread is busy, and
// shrinks again as threads stay idle. Jobs run in arrival order.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/task_state.h"

namespace corvel::runtime {

class WorkerPool {
 public:
  // `idle_name` names the pool's threads while they wait for work.
  explicit WorkerPool(std::string idle_name) : idle_name_(std::move(idle_name)) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::shared_ptr<TaskHandle::State> state, std::function<void()> body);

 private:
  struct Job {
    std::shared_ptr<TaskHandle::State> state;
    std::function<void()> body;
  };

  // A thread lingers this long without work before it ends.
  static constexpr std::chrono::seconds kIdleLimit{10};

  bool start_worker();  // called with mutex_ held
  void work();
  void run(Job job);

  const std::string idle_name_;
  std::mutex mutex_;
  std::condition_variable work_arrived_;
  std::deque<Job> jobs_;      // guarded by mutex_
  std::size_t idle_ = 0;      // threads waiting for work; guarded by mutex_
  std::size_t workers_ = 0;   // threads alive; guarded by mutex_
};

// The two process-wide pools; never destroyed, as detached work may outlive main().
WorkerPool& shared_pool();
WorkerPool& blocking_pool();

}  // namespace corvel::runtime
