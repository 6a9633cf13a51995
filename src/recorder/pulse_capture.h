#pragma once
// A record stream on one PulseAudio source, in the sample format asked for, shared by the
// microphone and the system-audio captures. It owns its connection; the connection's thread is
// the capture's audio thread and runs both callbacks. The stream is tied to its source
// (PA_STREAM_DONT_MOVE): when the source goes away the server ends the stream, no more buffers
// arrive and `on_error` hears why.
#include <pulse/channelmap.h>
#include <pulse/sample.h>
#include <pulse/stream.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder/pulse_connection.h"

namespace corvel::recorder {

class PulseCapture {
 public:
  struct Options {
    std::string source;
    pa_sample_spec sample_spec{};
    std::optional<pa_channel_map> channel_map;  // none: the default map for the channel count
    std::string stream_name;
    // Each delivered buffer of interleaved samples. Must not block.
    std::function<void(const void* data, std::size_t bytes)> on_data;
    // The server ended a stream that was running; with libpulse's text.
    std::function<void(const std::string& message)> on_error;
  };

  // About 64 ms per buffer.
  static constexpr pa_usec_t kFragmentUsec = 64'000;

  // Creates the stream without reaching the server yet. The error is libpulse's text.
  static Result<std::unique_ptr<PulseCapture>> create(std::unique_ptr<PulseConnection> connection,
                                                      Options options);
  // Ends the stream and the connection's thread: no callback runs once this returns.
  ~PulseCapture();
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  // Connects the stream to its source, paused or running, and waits until the server has set
  // it up. The error is the server's text, or kServerTimeout.
  Result<void> connect(bool paused, WaitLimit limit = std::nullopt);
  // Pauses or resumes delivery and waits for the server's confirmation.
  Result<void> set_paused(bool paused);
  // Asks the server to end the stream and waits up to `limit` for its confirmation; from then on
  // no buffer is delivered either way.
  void disconnect(WaitLimit limit);

 private:
  struct StreamDeleter {
    void operator()(pa_stream* stream) const;
  };

  PulseCapture(std::unique_ptr<PulseConnection> connection, Options options);
  static void on_read(pa_stream* stream, std::size_t bytes, void* userdata);
  static void on_state(pa_stream* stream, void* userdata);

  std::unique_ptr<PulseConnection> connection_;  // outlives the stream
  Options options_;
  std::unique_ptr<pa_stream, StreamDeleter> stream_;
  bool running_ = false;  // was ready at least once; loop locked
};

}  // namespace corvel::recorder
