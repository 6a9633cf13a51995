#pragma once
// The input-capable devices as the server has them: every source that is not the monitor of a
// sink, in the server's order, and which of them is the default input.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recorder/pulse_queries.h"

namespace corvel::recorder {

struct InputSources {
  std::vector<PulseSource> sources;
  std::vector<PulseSource> monitors;  // the sinks' monitors, left out of `sources`
  std::string default_source;  // the server's default source, possibly not an input

  // The default source when it is one of `sources`.
  const PulseSource* default_input() const;
  // Where the audio of the source named `name` comes from, through filters and remapping.
  struct Feed {
    std::optional<std::uint32_t> sink;  // it records what this sink plays (its monitor)
    bool silence = false;               // it reads a source that makes only silence
  };
  // Neither for a source of its own (a microphone) or a name the server does not list.
  Feed feed_of(const std::string& name) const;
};

Result<InputSources> read_input_sources(PulseConnection& connection);

// Device name → device id; of two devices with one name the later wins. Devices without a
// name are left out.
std::map<std::string, std::string> device_uid_map(const InputSources& inputs);

}  // namespace corvel::recorder
