/*
 * Takes one snapshot of the server's default source name and source list under a single lock, and
 * splits the list into inputs and sink monitors. The lookups then work on that snapshot without
 * asking the server again: one finds the default input, one follows a chain of filters back to a
 * sink or a silent source, and one maps descriptions to ids.
 */
#include "recorder/input_sources.h"

#include <algorithm>

namespace corvel::recorder {

// The pointer refers into `sources`, so it is valid only while that vector is neither changed nor
// destroyed. A default source that is a monitor gives null.
const PulseSource* InputSources::default_input() const {
  if (default_source.empty()) return nullptr;
  auto found = std::find_if(sources.begin(), sources.end(),
                            [this](const PulseSource& source) { return source.name == default_source; });
  return found == sources.end() ? nullptr : &*found;
}

Result<InputSources> read_input_sources(PulseConnection& connection) {
  PulseConnection::Lock lock(connection);
  auto server = query_server_info(connection);
  if (!server) return std::move(server).take_error();
  auto sources = query_sources(connection);
  if (!sources) return std::move(sources).take_error();
  InputSources inputs;
  inputs.default_source = server->default_source;
  for (PulseSource& source : *sources) {
    (source.is_monitor ? inputs.monitors : inputs.sources).push_back(std::move(source));
  }
  return inputs;
}

InputSources::Feed InputSources::feed_of(const std::string& name) const {
  const auto named = [](const std::vector<PulseSource>& list, const std::string& wanted) -> const PulseSource* {
    auto found = std::find_if(list.begin(), list.end(), [&](const PulseSource& source) { return source.name == wanted; });
    return found == list.end() ? nullptr : &*found;
  };
  // Filters of filters are followed a few levels deep; a loop of them says nothing.
  constexpr int kMostLevels = 8;
  std::string current = name;
  for (int level = 0; level < kMostLevels; ++level) {
    // A chain ends as soon as it reaches a monitor. For a filter F whose master is the monitor M
    // of sink 3, level 0 moves from F to M and level 1 returns {3, false}.
    if (const PulseSource* monitor = named(monitors, current)) return {monitor->monitor_of_sink, false};
    const PulseSource* source = named(sources, current);
    if (!source) return {};
    if (source->null_source) return {std::nullopt, true};
    if (!source->master_device) return {};
    current = *source->master_device;
  }
  return {};
}

std::map<std::string, std::string> device_uid_map(const InputSources& inputs) {
  std::map<std::string, std::string> map;
  for (const PulseSource& source : inputs.sources) {
    if (source.description) map[*source.description] = source.name;
  }
  return map;
}

}  // namespace corvel::recorder
