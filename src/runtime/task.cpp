/*
 * Runs bodies on detached or pool threads and lets a TaskHandle watch them through a shared State.
 * Each spawn function gives one reference to the running side and returns another in the handle,
 * so either may go first. An empty handle counts as finished.
 */
#include "runtime/task.h"

#include <system_error>
#include <thread>

#include "runtime/task_boundary.h"
#include "runtime/task_state.h"
#include "runtime/worker_pool.h"

namespace corvel::runtime {

void TaskHandle::request_stop() {
  // Only bodies started by spawn receive this token; pooled and blocking bodies take no argument.
  if (state_) state_->stop.request_stop();
}

bool TaskHandle::join_for(std::chrono::milliseconds limit) {
  if (!state_) return true;
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->ended.wait_for(lock, limit, [this] { return state_->finished; });
}

// A body must not join its own handle: finished turns true only after the body has ended, so the
// wait would never return.
void TaskHandle::join() {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->ended.wait(lock, [this] { return state_->finished; });
}

bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->finished;
}

TaskHandle spawn(std::string name, std::function<void(std::stop_token)> body) {
  auto state = std::make_shared<TaskHandle::State>(std::move(name));
  try {
    std::thread([state, body = std::move(body)]() mutable {
      name_current_thread(state->name);
      run_guarded(state->name, [&] { body(state->stop.get_token()); });
      body = nullptr;  // captures go before anyone learns the task ended
      state->finish();
    }).detach();
  } catch (const std::system_error& error) {
    // No thread exists to call finish(), so it happens here; otherwise join() on the returned
    // handle would block forever.
    report_uncaught(state->name, "std::system_error", error.what());
    state->finish();
  }
  return TaskHandle(std::move(state));
}

TaskHandle spawn_pooled(std::string name, std::function<void()> body) {
  auto state = std::make_shared<TaskHandle::State>(std::move(name));
  shared_pool().submit(state, std::move(body));
  return TaskHandle(std::move(state));
}

TaskHandle spawn_blocking(std::string name, std::function<void()> body) {
  auto state = std::make_shared<TaskHandle::State>(std::move(name));
  blocking_pool().submit(state, std::move(body));
  return TaskHandle(std::move(state));
}

}  // namespace corvel::runtime
