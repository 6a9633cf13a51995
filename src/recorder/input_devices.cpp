/*
 * Builds the list of input devices from the audio server's sources, marking the default one and
 * those that would deliver only silence. Sources and playing sinks are read over one connection
 * and then combined; failing to read the sources empties the list, while failing to read the sinks
 * only costs the idle mark.
 */
#include "recorder/input_devices.h"

#include "recorder/input_sources.h"
#include "support/log.h"

namespace corvel::recorder {

// Only these three fields reach the pages; the sink and silence marks stay on the native side.
Json to_json(const AudioInputDevice& device) {
  Json row = Json::object();
  row["id"] = device.id;
  row["name"] = device.name;
  row["isDefault"] = device.is_default;
  return row;
}

std::vector<AudioInputDevice> list_input_devices() {
  auto connection = PulseConnection::open("Corvelion devices");
  if (!connection) {
    log::warn(log::target::kPulseAudio, "Cannot list input devices: {}", connection.error());
    return {};
  }
  auto inputs = read_input_sources(**connection);
  if (!inputs) {
    log::warn(log::target::kPulseAudio, "Cannot list input devices: {}", inputs.error());
    return {};
  }
  // Unknown, no sink counts as idle.
  auto playing = [&] {
    PulseConnection::Lock lock(**connection);
    return query_playing_sinks(**connection);
  }();
  if (!playing) log::warn(log::target::kPulseAudio, "Cannot list the playing streams: {}", playing.error());
  std::vector<AudioInputDevice> devices;
  for (const PulseSource& source : inputs->sources) {
    const auto feed = inputs->feed_of(source.name);
    // A source fed by a sink counts as idle only when the playing set is known and lacks that
    // sink.
    const bool idle_sink = feed.sink && playing && !playing->contains(*feed.sink);
    devices.push_back({source.name, source.description.value_or(source.name),
                       source.name == inputs->default_source, feed.sink.has_value(),
                       feed.silence || idle_sink});
  }
  return devices;
}

std::vector<AudioInputDevice> get_audio_input_devices() {
  std::vector<AudioInputDevice> devices = list_input_devices();
  // The list is empty after a failure as well as when there are no sources, so callers get one
  // default row either way.
  if (devices.empty()) devices.push_back({"default", "Default Microphone", true});
  return devices;
}

}  // namespace corvel::recorder
