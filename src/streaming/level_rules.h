#pragma once
// The rules of a session's audio-level task: which input device a start's identifier means, when
// a microphone counts as silent, and which device the pages are offered instead. Pure functions.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/input_devices.h"

namespace corvel::streaming {

// None for the system default. Surrounding double quotes are removed (repeatedly) before the
// blanks; then "", "default" and "null" mean the default.
std::optional<std::string> normalize_device_id(const std::optional<std::string>& device_id);

// What the level task has seen of the microphone so far.
struct LevelWatch {
  std::uint32_t readings = 0;
  float max_peak = 0.0f;
  bool warned = false;  // the silent-device event was sent this session
};

enum class SilenceVerdict { Sounding, NoReadings, Silent };

// Sounding once warned. Otherwise silent when the recorder's own flag is set, or when
// `silent_after` has elapsed with no reading at all (NoReadings) or a highest peak below 0.001.
SilenceVerdict judge_silence(const LevelWatch& watch, bool recorder_flag,
                             std::chrono::duration<float> elapsed,
                             std::chrono::duration<float> silent_after);

// A device to offer instead of the one in use (`selected`, or the default device when none is
// selected): never that one nor one known to be silent; a microphone of its own before one that
// records what a sink plays; each kind in the listed order. None when no device is left.
std::optional<recorder::AudioInputDevice> alternative_device(
    const std::vector<recorder::AudioInputDevice>& devices,
    const std::optional<std::string>& selected);

}  // namespace corvel::streaming
