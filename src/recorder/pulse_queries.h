#pragma once
// What the PulseAudio server says about its devices. Each call takes a locked connection and
// waits for the answer (up to `limit`); the error is libpulse's text or kServerTimeout.
#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <pulse/def.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recorder/pulse_connection.h"

namespace corvel::recorder {

struct PulseSource {
  std::string name;                        // the server's id of the source
  std::optional<std::string> description;  // its human-readable name, when it has one
  bool is_monitor = false;                 // the monitor of a sink (what the sink plays)
  pa_sample_spec sample_spec{};
  pa_channel_map channel_map{};
  std::uint32_t monitor_of_sink = PA_INVALID_INDEX;  // that sink's index
  std::optional<std::string> master_device;  // the source a filter or remapped source reads
  bool null_source = false;                  // one that makes only silence (module-null-source)
};

struct PulseServerInfo {
  std::string default_source;  // empty when the server has none
  std::string default_sink;
};

// In the server's order.
Result<std::vector<PulseSource>> query_sources(PulseConnection& connection, WaitLimit limit = std::nullopt);
Result<PulseServerInfo> query_server_info(PulseConnection& connection, WaitLimit limit = std::nullopt);
// The indexes of the sinks that at least one running (not corked) stream plays to.
Result<std::set<std::uint32_t>> query_playing_sinks(PulseConnection& connection, WaitLimit limit = std::nullopt);
// The monitor source of the sink named `sink`; none when there is no such sink.
Result<std::optional<std::string>> query_sink_monitor(PulseConnection& connection, const std::string& sink,
                                                      WaitLimit limit = std::nullopt);

}  // namespace corvel::recorder
