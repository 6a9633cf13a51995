#pragma once
// One connection to the PulseAudio server: a threaded main loop, whose thread runs every callback
// of the connection's objects, and a context on it. Every libpulse call on the connection's
// objects is made with the loop locked (Lock). Destroying the connection ends the loop's thread,
// so no callback runs after that.
#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace corvel::recorder {

// The error text of a wait for the server that ran out of time.
inline constexpr std::string_view kServerTimeout = "Timeout waiting for the audio server";

// An optional time limit; none leaves it to libpulse's own reply timeout.
using WaitLimit = std::optional<std::chrono::milliseconds>;

class PulseConnection {
 public:
  class Lock {
   public:
    explicit Lock(PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Connects to the server the environment names (PULSE_SERVER, or the user's own). The error
  // is libpulse's text ("Connection refused"), or kServerTimeout.
  static Result<std::unique_ptr<PulseConnection>> open(const std::string& client_name,
                                                       WaitLimit limit = std::nullopt);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_context* context() const { return context_.get(); }
  pa_threaded_mainloop* loop() const { return loop_.get(); }

  // With the loop locked: waits until `done` holds, the connection fails or `limit` passes.
  // Callbacks that change what `done` reads call signal(). The error is the context's text, or
  // kServerTimeout.
  Result<void> wait(const std::function<bool()>& done, WaitLimit limit);
  // With the loop locked: waits for `operation` (which it releases) to finish; a null operation
  // fails with the context's text.
  Result<void> wait(pa_operation* operation, WaitLimit limit);
  // Wakes a wait; called from callbacks on the loop's thread.
  void signal();

  // The context's last error as text.
  std::string last_error() const;

 private:
  struct LoopDeleter {
    void operator()(pa_threaded_mainloop* loop) const;
  };
  struct ContextDeleter {
    void operator()(pa_context* context) const;
  };

  PulseConnection() = default;

  // Declared in this order so the context goes before the loop it runs on.
  std::unique_ptr<pa_threaded_mainloop, LoopDeleter> loop_;
  std::unique_ptr<pa_context, ContextDeleter> context_;
};

}  // namespace corvel::recorder
