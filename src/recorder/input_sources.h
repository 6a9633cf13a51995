#pragma once
// The input-capable devices as the server has them: every source that is not the monitor of a
// sink, in the server's order, and which of them is the default input.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recorder/pulse_queries.h"

namespace corvel::recorder {

struct InputSources {
  std::vector<PulseSource> sources;
  std::string default_source;  // the server's default source, possibly not an input

  // The default source when it is one of `sources`.
  const PulseSource* default_input() const;
};

Result<InputSources> read_input_sources(PulseConnection& connection);

// Device name → device id; of two devices with one name the later wins. Devices without a
// name are left out.
std::map<std::string, std::string> device_uid_map(const InputSources& inputs);

}  // namespace corvel::recorder
