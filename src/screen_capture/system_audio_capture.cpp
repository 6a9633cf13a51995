/*
 * Records what the default output device plays into a WAV file. start_system_audio_capture runs
 * setup_system_capture on a new thread and waits for its result. Setup connects to the audio
 * server, finds the default sink's monitor, creates the file, then starts a stream whose callback
 * pushes buffers through the pipeline to the spool. The callback and the SystemAudioCapture object
 * share the state and spool, so stopping must end the stream before the spool is finished.
 */
#include "screen_capture/system_audio_capture.h"

#include <chrono>

#include "recorder/capture_pipeline.h"
#include "recorder/capture_spool.h"
#include "recorder/pulse_capture.h"
#include "recorder/pulse_queries.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "support/log.h"

namespace corvel::screen_capture {

namespace {

using recorder::PulseConnection;

// What the server would otherwise have to convert for us: 16 kHz mono float.
constexpr pa_sample_spec kDeliveredSpec{PA_SAMPLE_FLOAT32NE, SystemAudioCapture::kSampleRate, 1};

Error server_error(const std::string& message) {
  if (message == recorder::kServerTimeout) return fail(message);
  return fail("Audio server error: " + message);
}

// The monitor source of the default sink, asked within one time limit.
Result<std::string> default_sink_monitor(PulseConnection& connection, std::chrono::steady_clock::time_point deadline) {
  // Recomputed at each call, so the second query gets only what the first left over; past the
  // deadline the value is zero or negative.
  auto left = [deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  // Held over both queries and released on return, before the caller moves the connection into the
  // stream.
  PulseConnection::Lock lock(connection);
  auto server = recorder::query_server_info(connection, left());
  if (!server) return server_error(server.error());
  if (server->default_sink.empty()) return fail("No default output device found");
  auto monitor = recorder::query_sink_monitor(connection, server->default_sink, left());
  if (!monitor) return server_error(monitor.error());
  if (!*monitor) return fail("No default output device found");
  return **monitor;
}

Result<std::unique_ptr<recorder::PulseCapture>> open_stream(std::unique_ptr<PulseConnection> connection,
                                                            const std::string& monitor,
                                                            std::shared_ptr<recorder::CapturePipeline> pipeline,
                                                            std::chrono::milliseconds start_limit) {
  recorder::PulseCapture::Options options;
  options.source = monitor;
  options.sample_spec = kDeliveredSpec;
  options.stream_name = "System audio";
  // The lambda's shared pointer keeps the pipeline alive for as long as the stream holds this
  // callback.
  options.on_data = [pipeline](const void* data, std::size_t bytes) { pipeline->process(data, bytes); };
  options.on_error = [](const std::string& message) {
    log::error(log::target::kScreenCapture, "[screen_capture] Stream error: {}", message);
  };
  auto stream = recorder::PulseCapture::create(std::move(connection), std::move(options));
  if (!stream) return fail("Failed to create capture stream: " + stream.error());
  // Not paused, so buffers may reach on_data before connect returns; the pipeline must be complete
  // by now.
  if (auto started = (*stream)->connect(/*paused=*/false, start_limit); !started) {
    if (started.error() == recorder::kServerTimeout) return fail("Timeout starting capture");
    return fail("Failed to start capture: " + started.error());
  }
  return std::move(*stream);
}

}  // namespace

SystemAudioCapture::SystemAudioCapture(std::shared_ptr<recorder::CaptureState> state,
                                       std::shared_ptr<recorder::CaptureSpool> spool,
                                       std::unique_ptr<recorder::PulseCapture> stream,
                                       std::chrono::milliseconds stop_limit)
    : state_(std::move(state)), spool_(std::move(spool)), stream_(std::move(stream)), stop_limit_(stop_limit) {}

SystemAudioCapture::~SystemAudioCapture() { stop_internal(); }

recorder::LevelChannel& SystemAudioCapture::level_rx() const { return state_->levels; }

std::uint64_t SystemAudioCapture::samples_in_stopped_file() const { return spool_->samples_in_file(); }

std::uint64_t SystemAudioCapture::samples_lost() const { return spool_->samples_lost(); }

// Clears active first, then ends the stream, and only then finishes the spool, which a callback
// could still be using earlier. stream_ is null afterwards, so the stopped_ check also keeps the
// destructor from dereferencing it after an explicit stop. stopped_ is a plain bool, so calls must
// not overlap.
void SystemAudioCapture::stop_internal() {
  if (stopped_) return;
  stopped_ = true;
  state_->active.store(false);
  stream_->disconnect(stop_limit_);
  // The stream's thread ends here, so no callback can still be using the shared state.
  stream_.reset();
  (void)spool_->finish();
}

Result<std::unique_ptr<SystemAudioCapture>> setup_system_capture(const std::filesystem::path& path,
                                                                 CaptureTiming timing) {
  // One budget covers connecting and both queries: if 5000 ms are allowed and connecting takes
  // 2000, the queries share 3000. Starting the stream has its own limit.
  const auto deadline = std::chrono::steady_clock::now() + timing.answer;
  auto connection = PulseConnection::open("Corvelion system audio", timing.answer);
  if (!connection) return server_error(connection.error());
  auto monitor = default_sink_monitor(**connection, deadline);
  if (!monitor) return std::move(monitor).take_error();

  // Created after the lookup, so a missing server or output device leaves the path untouched.
  auto writer = recorder::WavWriter::create(path, SystemAudioCapture::kSampleRate);
  if (!writer) return fail("Failed to create WAV: " + writer.error());
  auto state = std::make_shared<recorder::CaptureState>();
  auto spool =
      std::make_shared<recorder::CaptureSpool>(std::move(*writer), SystemAudioCapture::kSampleRate,
                                               log::target::kScreenCapture);
  auto pipeline = std::make_shared<recorder::CapturePipeline>(
      recorder::CapturePipeline::Options{
          {kDeliveredSpec.channels, kDeliveredSpec.rate}, SystemAudioCapture::kSampleRate},
      state, spool);
  auto stream = open_stream(std::move(*connection), *monitor, std::move(pipeline), timing.start);
  if (!stream) return std::move(stream).take_error();
  log::info(log::target::kScreenCapture, "[screen_capture] Started capturing all system audio");
  // The constructor is private and this function is a friend, so make_unique could not call it.
  return std::unique_ptr<SystemAudioCapture>(
      new SystemAudioCapture(std::move(state), std::move(spool), std::move(*stream), timing.stop));
}

Result<std::unique_ptr<SystemAudioCapture>> start_system_audio_capture(const std::filesystem::path& path,
                                                                       CaptureTiming timing) {
  using Started = Result<std::unique_ptr<SystemAudioCapture>>;
  auto [sender, receiver] = runtime::OneShot<Started>::channel();
  // std::function requires a copyable callable and Sender can only be moved, hence the shared
  // pointer around it.
  auto shared_sender = std::make_shared<runtime::OneShot<Started>::Sender>(std::move(sender));
  // A capture that finds nobody waiting for it is dropped by send, which stops it.
  runtime::spawn("system_audio_start", [shared_sender, path, timing](std::stop_token) {
    // A failed setup is sent too, as a value of Started, so the caller gets its exact error text.
    shared_sender->send(setup_system_capture(path, timing));
  });
  std::optional<Started> started = receiver.receive();
  if (!started) return fail("Failed to start system audio capture");
  return std::move(*started);
}

}  // namespace corvel::screen_capture
