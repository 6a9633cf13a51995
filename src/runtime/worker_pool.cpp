#include "runtime/worker_pool.h"

#include <system_error>
#include <thread>

#include "runtime/task_boundary.h"

namespace corvel::runtime {

void WorkerPool::submit(std::shared_ptr<TaskHandle::State> state, std::function<void()> body) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Every idle thread already has a queued job waiting for it: this one needs a new thread.
  if (idle_ <= jobs_.size() && !start_worker() && workers_ == 0) {
    lock.unlock();
    report_uncaught(state->name, "std::system_error", "no worker thread could be started");
    state->finish();
    return;
  }
  jobs_.push_back(Job{std::move(state), std::move(body)});
  lock.unlock();
  work_arrived_.notify_one();
}

bool WorkerPool::start_worker() {
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    return false;  // the queued job waits for a busy thread instead
  }
  ++workers_;
  return true;
}

void WorkerPool::work() {
  name_current_thread(idle_name_);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    const bool has_job = work_arrived_.wait_for(lock, kIdleLimit, [this] { return !jobs_.empty(); });
    --idle_;
    if (!has_job) {
      --workers_;
      return;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run(std::move(job));
    lock.lock();
  }
}

void WorkerPool::run(Job job) {
  name_current_thread(job.state->name);
  run_guarded(job.state->name, job.body);
  job.body = nullptr;  // captures go before anyone learns the task ended
  job.state->finish();
  name_current_thread(idle_name_);
}

WorkerPool& shared_pool() {
  static auto* pool = new WorkerPool("corvel-worker");
  return *pool;
}

WorkerPool& blocking_pool() {
  static auto* pool = new WorkerPool("corvel-blocking");
  return *pool;
}

}  // namespace corvel::runtime
