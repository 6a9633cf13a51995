/*
 * Runs a libpulse record stream on a connection it owns. Creation builds the stream and hooks up
 * its callbacks, connecting then waits until the server reports it ready, and from there the
 * loop's thread drains fragments into `on_data`. State changes wake whichever wait is pending, and
 * an end that nobody asked for goes to `on_error`. The `running_` flag, guarded by the loop lock,
 * tells those two kinds of end apart.
 */
#include "recorder/pulse_capture.h"

#include <pulse/error.h>

namespace corvel::recorder {

namespace {

bool is_ended(pa_stream_state_t state) {
  return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
}

void on_success(pa_stream*, int, void* userdata) { static_cast<PulseConnection*>(userdata)->signal(); }

}  // namespace

void PulseCapture::StreamDeleter::operator()(pa_stream* stream) const {
  // The callbacks are removed first because disconnecting changes the stream's state, and their
  // userdata is a capture that may be in the middle of its destruction.
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) == PA_STREAM_READY || pa_stream_get_state(stream) == PA_STREAM_CREATING) {
    pa_stream_disconnect(stream);
  }
  pa_stream_unref(stream);
}

PulseCapture::PulseCapture(std::unique_ptr<PulseConnection> connection, Options options)
    : connection_(std::move(connection)), options_(std::move(options)) {}

Result<std::unique_ptr<PulseCapture>> PulseCapture::create(std::unique_ptr<PulseConnection> connection,
                                                           Options options) {
  std::unique_ptr<PulseCapture> capture(new PulseCapture(std::move(connection), std::move(options)));
  // Declared after `capture`, so an early return releases the lock before the capture is
  // destroyed; its destructor takes the lock again and then stops the loop's thread.
  PulseConnection::Lock lock(*capture->connection_);
  const pa_channel_map* map = capture->options_.channel_map ? &*capture->options_.channel_map : nullptr;
  capture->stream_.reset(pa_stream_new(capture->connection_->context(), capture->options_.stream_name.c_str(),
                                       &capture->options_.sample_spec, map));
  if (!capture->stream_) return fail(capture->connection_->last_error());
  pa_stream_set_read_callback(capture->stream_.get(), &PulseCapture::on_read, capture.get());
  pa_stream_set_state_callback(capture->stream_.get(), &PulseCapture::on_state, capture.get());
  return capture;
}

PulseCapture::~PulseCapture() {
  {
    // The inner scope gives the lock back before the connection is destroyed, since stopping the
    // loop's thread while holding its lock would deadlock.
    PulseConnection::Lock lock(*connection_);
    stream_.reset();
  }
  connection_.reset();
}

Result<void> PulseCapture::connect(bool paused, WaitLimit limit) {
  PulseConnection::Lock lock(*connection_);
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
  // The size follows the sample format: stereo float at 48,000 Hz has 8 bytes per frame, so 64 ms
  // is 3,072 frames or 24,576 bytes.
  attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &options_.sample_spec));
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                              (paused ? PA_STREAM_START_CORKED : 0));
  pa_stream* stream = stream_.get();
  if (pa_stream_connect_record(stream, options_.source.c_str(), &attributes, flags) < 0) {
    return fail(connection_->last_error());
  }
  // This wait also ends when the stream fails, so the state has to be checked again afterwards.
  auto settled = connection_->wait(
      [stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, limit);
  if (!settled) return settled;
  if (pa_stream_get_state(stream) != PA_STREAM_READY) return fail(connection_->last_error());
  // Set only once the stream is ready, so a failure during setup is reported by the return value
  // and not through `on_error` as well.
  running_ = true;
  return success();
}

Result<void> PulseCapture::set_paused(bool paused) {
  PulseConnection::Lock lock(*connection_);
  return connection_->wait(pa_stream_cork(stream_.get(), paused ? 1 : 0, on_success, connection_.get()),
                           std::nullopt);
}

void PulseCapture::disconnect(WaitLimit limit) {
  PulseConnection::Lock lock(*connection_);
  pa_stream* stream = stream_.get();
  // Removed under the lock, so delivery has stopped even if the server's confirmation never comes
  // within the limit.
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  running_ = false;  // an end asked for is no error
  if (is_ended(pa_stream_get_state(stream))) return;
  if (pa_stream_disconnect(stream) < 0) return;
  (void)connection_->wait([stream] { return is_ended(pa_stream_get_state(stream)); }, limit);
}

void PulseCapture::on_read(pa_stream* stream, std::size_t, void* userdata) {
  auto* capture = static_cast<PulseCapture*>(userdata);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    if (data) capture->options_.on_data(data, bytes);  // no data: a hole in the stream, skipped
    // A hole must be dropped too, or the next peek would return it again; an empty buffer ends the
    // loop and must not be dropped.
    pa_stream_drop(stream);
  }
}

void PulseCapture::on_state(pa_stream* stream, void* userdata) {
  auto* capture = static_cast<PulseCapture*>(userdata);
  capture->connection_->signal();
  if (!capture->running_ || !is_ended(pa_stream_get_state(stream))) return;
  // Cleared before the callback, so one stream reports its end at most once.
  capture->running_ = false;
  if (capture->options_.on_error) capture->options_.on_error(capture->connection_->last_error());
}

}  // namespace corvel::recorder
