/*
 * Opens a context on a threaded main loop and turns libpulse's asynchronous replies into blocking
 * waits. A waiting thread holds the loop lock and sleeps on the loop's condition, which releases
 * the lock meanwhile; callbacks on the loop's thread signal it to look at its condition again.
 * Context failure and an optional timer end a wait early, and waiting for an operation builds on
 * the general wait. Teardown stops the thread first and then frees the context and the loop.
 */
#include "recorder/pulse_connection.h"

#include <pulse/error.h>
#include <pulse/mainloop-api.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstdint>

namespace corvel::recorder {

namespace {

bool context_failed(pa_context* context) {
  const pa_context_state_t state = pa_context_get_state(context);
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

// A time event on the loop that marks the wait as timed out and wakes it. Loop locked.
class WaitTimer {
 public:
  // Without a limit no event is created and `expired` stays false, so the wait ends only through
  // its condition or a failed context.
  WaitTimer(PulseConnection& connection, WaitLimit limit) : connection_(connection) {
    if (!limit) return;
    // A limit already spent (a deadline shared by several waits) ends the wait at once.
    const auto usec = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(*limit).count(), 0);
    event_ = pa_context_rttime_new(connection.context(), pa_rtclock_now() + static_cast<pa_usec_t>(usec),
                                   &WaitTimer::fired, this);
  }
  ~WaitTimer() {
    // Freeing the event here keeps it from firing later with a pointer to a timer that has left
    // the stack.
    if (event_) pa_threaded_mainloop_get_api(connection_.loop())->time_free(event_);
  }
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

  bool expired() const { return expired_; }

 private:
  static void fired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* timer = static_cast<WaitTimer*>(userdata);
    timer->expired_ = true;
    timer->connection_.signal();
  }

  PulseConnection& connection_;
  pa_time_event* event_ = nullptr;
  bool expired_ = false;  // loop locked
};

void on_context_state(pa_context*, void* userdata) {
  static_cast<PulseConnection*>(userdata)->signal();
}

void on_operation_state(pa_operation*, void* userdata) {
  static_cast<PulseConnection*>(userdata)->signal();
}

}  // namespace

PulseConnection::Lock::Lock(PulseConnection& connection) : loop_(connection.loop()) {
  pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

void PulseConnection::LoopDeleter::operator()(pa_threaded_mainloop* loop) const {
  pa_threaded_mainloop_free(loop);
}

void PulseConnection::ContextDeleter::operator()(pa_context* context) const {
  // Disconnecting changes the context's state, so the callback is removed first to keep it from
  // reaching a connection under destruction.
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
}

Result<std::unique_ptr<PulseConnection>> PulseConnection::open(const std::string& client_name,
                                                               WaitLimit limit) {
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  connection->loop_.reset(pa_threaded_mainloop_new());
  if (!connection->loop_) return fail("Failed to create the audio main loop");
  connection->context_.reset(
      pa_context_new(pa_threaded_mainloop_get_api(connection->loop()), client_name.c_str()));
  if (!connection->context_) return fail("Failed to create the audio server context");
  // Installed before the connect and before the thread starts, so no state change can slip past
  // the wait below.
  pa_context_set_state_callback(connection->context(), on_context_state, connection.get());
  if (pa_context_connect(connection->context(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(connection->last_error());
  }
  if (pa_threaded_mainloop_start(connection->loop()) < 0) return fail("Failed to start the audio main loop");

  // Declared after `connection`, so a failed wait releases the lock before the connection's
  // destructor stops the thread.
  Lock lock(*connection);
  pa_context* context = connection->context();
  auto ready = connection->wait([context] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, limit);
  if (!ready) return std::move(ready).take_error();
  return connection;
}

PulseConnection::~PulseConnection() {
  // Once the loop's thread has ended, nothing else touches the context or the loop.
  if (loop_) pa_threaded_mainloop_stop(loop_.get());
  context_.reset();
  loop_.reset();
}

// Must not be called from the loop's own thread, which would then be waiting for callbacks that it
// has to run itself.
Result<void> PulseConnection::wait(const std::function<bool()>& done, WaitLimit limit) {
  WaitTimer timer(*this, limit);
  // The condition is tested before failure and timeout, so a result that arrives together with the
  // deadline still counts as success. The loop also covers wakeups meant for something else, as
  // signals carry no reason.
  while (!done()) {
    if (context_failed(context())) return fail(last_error());
    if (timer.expired()) return fail(std::string(kServerTimeout));
    pa_threaded_mainloop_wait(loop());
  }
  return success();
}

Result<void> PulseConnection::wait(pa_operation* operation, WaitLimit limit) {
  if (!operation) return fail(last_error());
  pa_operation_set_state_callback(operation, on_operation_state, this);
  auto finished = wait([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, limit);
  // A connection that fails cancels its operations.
  if (finished && pa_operation_get_state(operation) == PA_OPERATION_CANCELLED) finished = fail(last_error());
  // Still running means the wait timed out or the context failed. Cancelling keeps the operation's
  // callback from writing later into the caller's answer, which may be a local variable.
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  pa_operation_unref(operation);
  return finished;
}

// The zero means the loop's thread does not pause until the waiter has taken note; the waiter goes
// on once it gets the lock back.
void PulseConnection::signal() { pa_threaded_mainloop_signal(loop(), 0); }

std::string PulseConnection::last_error() const { return pa_strerror(pa_context_errno(context())); }

}  // namespace corvel::recorder
