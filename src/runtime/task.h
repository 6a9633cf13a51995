#pragma once
// Tasks are threads: long loops and waits get a thread of their own; short work goes to the
// growing worker pool. Every body runs inside a boundary that reports an exception to the
// uncaught handler instead of letting it end the process.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace corvel::runtime {

// Any thread may use a handle; copies share the same task.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the body to stop (its stop_token turns requested); does not wait.
  void request_stop();
  // Waits up to `limit` for the body to end; true when it ended.
  bool join_for(std::chrono::milliseconds limit);
  // Waits for the body to end.
  void join();
  bool is_finished() const;
  bool valid() const { return state_ != nullptr; }

  struct State;

 private:
  friend TaskHandle spawn(std::string name, std::function<void(std::stop_token)> body);
  friend TaskHandle spawn_pooled(std::string name, std::function<void()> body);
  friend TaskHandle spawn_blocking(std::string name, std::function<void()> body);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A task on a thread of its own, named `name` (the thread name, cut to the system's 15 bytes,
// shows in debuggers and crash reports). Dropping the handle does not stop or wait for the task.
// The body's captures are destroyed before the task counts as finished.
TaskHandle spawn(std::string name, std::function<void(std::stop_token)> body);

// Short work on the shared worker pool (threads are added when all are busy).
TaskHandle spawn_pooled(std::string name, std::function<void()> body);

// Blocking work (file copies, diarization) on the blocking pool.
TaskHandle spawn_blocking(std::string name, std::function<void()> body);

// Called with the task name, the exception's type and its text when a body throws; the
// application installs one that logs and reports. The default writes one line to standard error.
// Passing an empty function restores the default. The handler runs on the failing task's thread.
using UncaughtHandler = std::function<void(const std::string& task, const std::string& type,
                                           const std::string& what)>;
void set_uncaught_handler(UncaughtHandler handler);

}  // namespace corvel::runtime
