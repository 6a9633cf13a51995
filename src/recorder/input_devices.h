#pragma once
// The input devices the pages offer: every source of the audio server that is not a monitor,
// with its id (the source's name, which the pages store and send back as deviceId), its name
// (the description) and whether it is the server's default source.
#include <string>
#include <vector>

#include "support/json.h"

namespace corvel::recorder {

struct AudioInputDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  // It records what a sink plays (remapped from a sink's monitor), not a microphone of its own.
  bool carries_output = false;
  // It can only be silent: nothing plays to that sink now, or it makes only silence.
  bool known_silent = false;
};

// {"id", "name", "isDefault"}, in this order.
Json to_json(const AudioInputDevice& device);

// In the server's order. A device without a description is named by its id. An unreachable
// server gives an empty list (logged), as a machine without input devices would.
std::vector<AudioInputDevice> list_input_devices();

// list_input_devices, or when it is empty the one placeholder row
// {"default", "Default Microphone", true}.
std::vector<AudioInputDevice> get_audio_input_devices();

}  // namespace corvel::recorder
