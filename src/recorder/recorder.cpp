/*
 * Records an input device to a WAV file. Starting opens a connection, lists the inputs, picks one
 * by id, name or default, creates the file and then opens a stream whose buffers go through a
 * pipeline that shares its state and spool with the returned handle. Audio arrives on the
 * connection's thread while the handle belongs to the caller. Ending therefore has a fixed order:
 * clear the active flag, destroy the stream so that no callback can run, and only then finish the
 * file.
 */
#include "recorder/recorder.h"

#include <pulse/sample.h>

#include <fmt/ranges.h>

#include "recorder/capture_pipeline.h"
#include "recorder/capture_spool.h"
#include "recorder/input_sources.h"
#include "recorder/pulse_capture.h"
#include "support/log.h"

namespace corvel::recorder {

namespace {

std::string name_of(const PulseSource& source) { return source.description.value_or("Unknown"); }

// Logs the default input and every named input device; only logs.
void log_devices(const Result<InputSources>& inputs) {
  // A failed listing is logged as "None" and is not reported here; choosing the device turns it
  // into an error.
  const PulseSource* fallback = inputs ? inputs->default_input() : nullptr;
  log::debug(log::target::kRecorder, "[recorder] System default input: {}",
             fallback ? fmt::format("{:?}", name_of(*fallback)) : std::string("None"));
  if (!inputs) return;
  for (const PulseSource& source : inputs->sources) {
    if (!source.description) continue;
    log::info(log::target::kRecorder, "[recorder] Available input: '{}'{}", *source.description,
              source.name == inputs->default_source ? " (DEFAULT)" : "");
  }
}

// The first device, in the server's order, whose id or else whose name is `device_id`.
Result<PulseSource> find_device_by_id(const Result<InputSources>& inputs, const std::string& device_id) {
  log::info(log::target::kRecorder, "[recorder] Requested device_id: '{}'", device_id);
  if (!inputs) return fail("Failed to enumerate devices: " + inputs.error());
  log::info(log::target::kRecorder, "[recorder] find_device_by_id: looking for '{}'", device_id);
  log::info(log::target::kRecorder, "[recorder] Device UID map: {}", device_uid_map(*inputs));
  // Id and name are both tested on one device before the next is looked at, so an earlier name
  // beats a later id: if the first device is named "x" and the second has the id "x", asking for
  // "x" gives the first.
  for (const PulseSource& source : inputs->sources) {
    log::debug(log::target::kRecorder, "[recorder] Device '{}' has UID '{}'", name_of(source),
               source.name);
    if (source.name == device_id) {
      log::info(log::target::kRecorder, "[recorder] Matched device '{}' by UID", name_of(source));
      return source;
    }
    // A device without a description never matches here, not even for an empty `device_id`,
    // because an optional without a value equals no string.
    if (source.description == device_id) {
      log::info(log::target::kRecorder, "[recorder] Matched device '{}' by name", name_of(source));
      return source;
    }
  }
  return fail("Audio input device not found: " + device_id);
}

// A requested device that is missing is an error and does not fall back to the default, so the
// caller never records from another microphone unawares.
Result<PulseSource> choose_device(const Result<InputSources>& inputs, const std::optional<std::string>& device_id) {
  if (device_id) return find_device_by_id(inputs, *device_id);
  log::info(log::target::kRecorder, "[recorder] No device_id specified, using system default");
  const PulseSource* fallback = inputs ? inputs->default_input() : nullptr;
  if (!fallback) return fail("No default audio input device found");
  return *fallback;
}

// The device's own rate and channels in float: the audio server converts any sample format (24-bit
// interfaces, u8, other byte orders) but never the rate, which stays ours to resample.
pa_sample_spec stream_spec_of(const PulseSource& device) {
  return {PA_SAMPLE_FLOAT32NE, device.sample_spec.rate, device.sample_spec.channels};
}

Result<std::unique_ptr<PulseCapture>> open_stream(std::unique_ptr<PulseConnection> connection,
                                                  const PulseSource& device,
                                                  std::shared_ptr<CapturePipeline> pipeline) {
  PulseCapture::Options options;
  options.source = device.name;
  options.sample_spec = stream_spec_of(device);
  // The device's own map goes with its own channel count; libpulse rejects a map that does not fit
  // the sample spec.
  options.channel_map = device.channel_map;
  options.stream_name = "Recording";
  // The lambda holds a share of the pipeline, which thus lives as long as the stream that calls
  // it. It runs on the connection's thread with the loop locked, so slow work here holds up the
  // whole connection.
  options.on_data = [pipeline](const void* data, std::size_t bytes) { pipeline->process(data, bytes); };
  options.on_error = [](const std::string& message) {
    log::error(log::target::kRecorder, "[recorder] Stream error: {}", message);
  };
  auto stream = PulseCapture::create(std::move(connection), std::move(options));
  if (!stream) return fail("Failed to build input stream: " + stream.error());
  // Connecting paused separates setup from start, so each can fail with its own message. On either
  // failure the local stream is destroyed, and its connection with it.
  if (auto connected = (*stream)->connect(/*paused=*/true); !connected) {
    return fail("Failed to build input stream: " + connected.error());
  }
  if (auto started = (*stream)->set_paused(false); !started) {
    return fail("Failed to start recording stream: " + started.error());
  }
  return std::move(*stream);
}

}  // namespace

RecordingHandle::RecordingHandle(std::shared_ptr<CaptureState> state, std::shared_ptr<CaptureSpool> spool,
                                 std::unique_ptr<PulseCapture> stream, std::uint32_t sample_rate)
    : state_(std::move(state)), spool_(std::move(spool)), stream_(std::move(stream)), sample_rate_(sample_rate) {}

RecordingHandle::RecordingHandle(RecordingHandle&&) noexcept = default;
RecordingHandle& RecordingHandle::operator=(RecordingHandle&&) noexcept = default;

RecordingHandle::~RecordingHandle() {
  // A moved-from handle has no state and no stream, so its destructor does nothing. After stop()
  // the stream is already gone and the reset below has no effect.
  if (state_) state_->active.store(false);
  stream_.reset();  // before the file, so no buffer arrives after it is finished
}

// The reference points into the shared state, so it must not outlive the last owner of that state.
// A moved-from handle has none and must not be asked.
LevelChannel& RecordingHandle::level_rx() const { return state_->levels; }

bool RecordingHandle::silence_warned() const { return state_->silence_warned.load(); }

std::uint64_t RecordingHandle::samples_lost() const { return spool_->samples_lost(); }

Result<float> RecordingHandle::stop() && {
  state_->active.store(false);
  // A failed pause is only logged because destroying the stream ends the capture anyway.
  if (auto paused = stream_->set_paused(true); !paused) {
    log::warn(log::target::kRecorder, "[recorder] stream.pause() failed: {}", paused.error());
  }
  // Destroying the stream also ends the connection's thread, so no buffer can reach the spool
  // while it is being finished below.
  stream_.reset();
  log::info(log::target::kRecorder,
            "[recorder] Input stream dropped; the microphone should now be released");
  if (auto finished = spool_->finish(); !finished) return fail("Failed to finalize WAV: " + finished.error());
  // The length in seconds comes from what the file holds, at the file's rate and not the device's:
  // 48,000 samples at 16,000 Hz give 3.0.
  return static_cast<float>(spool_->samples_in_file()) / static_cast<float>(sample_rate_);
}

Result<RecordingHandle> start_recording(const std::filesystem::path& path, std::uint32_t sample_rate,
                                        const std::optional<std::string>& device_id) {
  auto connection = PulseConnection::open("Corvelion recorder");
  // A failed connection is carried on as a failed listing, so logging and choosing have one path.
  // With a device id the caller sees the connection's text after "Failed to enumerate devices: ";
  // without one, just that no default input was found.
  Result<InputSources> inputs = connection ? read_input_sources(**connection)
                                           : Result<InputSources>(std::move(connection).take_error());
  log_devices(inputs);
  auto device = choose_device(inputs, device_id);
  if (!device) return std::move(device).take_error();

  const pa_sample_spec& spec = device->sample_spec;
  log::info(log::target::kRecorder, "[recorder] Using input device: '{}'", name_of(*device));
  log::info(log::target::kRecorder,
            "[recorder] Using device native rate {}Hz (target {}Hz, will resample if needed)",
            spec.rate, sample_rate);
  log::info(log::target::kRecorder, "[recorder] Input config: {}Hz, {}ch, {} (target: {}Hz)",
            spec.rate, spec.channels, pa_sample_format_to_string(spec.format), sample_rate);

  // Created after the device is chosen, so a missing device returns before the path is touched.
  auto writer = WavWriter::create(path, sample_rate);
  if (!writer) return fail("Failed to create WAV file: " + writer.error());

  // Shared between the pipeline, which runs on the audio thread, and the handle, which reads
  // levels and warnings from it.
  auto state = std::make_shared<CaptureState>();
  auto spool = std::make_shared<CaptureSpool>(std::move(*writer), sample_rate, log::target::kRecorder);
  auto pipeline = std::make_shared<CapturePipeline>(
      CapturePipeline::Options{{spec.channels, spec.rate}, sample_rate, /*detect_silence=*/true,
                               /*log_first_buffers=*/true},
      state, spool);
  // The connection is certain to exist here, because a failed one leaves no inputs and choosing a
  // device has then already returned. The stream takes it over, so the handle needs to keep only
  // the stream.
  auto stream = open_stream(std::move(*connection), *device, std::move(pipeline));
  if (!stream) return std::move(stream).take_error();
  log::info(log::target::kRecorder, "[recorder] Recording started to {:?}", path.string());
  return RecordingHandle(std::move(state), std::move(spool), std::move(*stream), sample_rate);
}

}  // namespace corvel::recorder
