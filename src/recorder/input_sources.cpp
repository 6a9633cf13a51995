#include "recorder/input_sources.h"

#include <algorithm>

namespace corvel::recorder {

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
  std::copy_if(sources->begin(), sources->end(), std::back_inserter(inputs.sources),
               [](const PulseSource& source) { return !source.is_monitor; });
  return inputs;
}

std::map<std::string, std::string> device_uid_map(const InputSources& inputs) {
  std::map<std::string, std::string> map;
  for (const PulseSource& source : inputs.sources) {
    if (source.description) map[*source.description] = source.name;
  }
  return map;
}

}  // namespace corvel::recorder
