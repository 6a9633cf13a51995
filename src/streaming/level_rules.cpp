/*
 * Decides from plain values which input device is meant, whether the microphone is silent and
 * which device could replace it. Nothing is kept between calls; the caller holds the LevelWatch.
 */
#include "streaming/level_rules.h"

#include "support/utf8.h"

namespace corvel::streaming {

namespace {

constexpr float kAudiblePeak = 0.001f;

bool wrapped_in_quotes(const std::string& text) {
  return text.size() >= 2 && text.front() == '"' && text.back() == '"';
}

}  // namespace

std::optional<std::string> normalize_device_id(const std::optional<std::string>& device_id) {
  if (!device_id) return std::nullopt;
  // Works on a copy: ""default"" loses both pairs of quotes and then means the system default.
  std::string id = *device_id;
  while (wrapped_in_quotes(id)) id = id.substr(1, id.size() - 2);
  id = utf8::trim(id);
  if (id.empty() || id == "default" || id == "null") return std::nullopt;
  return id;
}

SilenceVerdict judge_silence(const LevelWatch& watch, bool recorder_flag,
                             std::chrono::duration<float> elapsed,
                             std::chrono::duration<float> silent_after) {
  if (watch.warned) return SilenceVerdict::Sounding;
  const bool quiet_long_enough =
      elapsed >= silent_after && (watch.readings == 0 || watch.max_peak < kAudiblePeak);
  // The recorder's flag is enough by itself, even before silent_after has passed.
  if (!recorder_flag && !quiet_long_enough) return SilenceVerdict::Sounding;
  return watch.readings == 0 ? SilenceVerdict::NoReadings : SilenceVerdict::Silent;
}

std::optional<recorder::AudioInputDevice> alternative_device(
    const std::vector<recorder::AudioInputDevice>& devices,
    const std::optional<std::string>& selected) {
  const auto in_use = [&](const recorder::AudioInputDevice& device) {
    return selected ? device.id == *selected : device.is_default;
  };
  // Remembers the first usable device that carries output, while the search goes on for one that
  // does not. It points into `devices`, so the answer is copied out.
  const recorder::AudioInputDevice* carrying_output = nullptr;
  for (const auto& device : devices) {
    if (in_use(device) || device.known_silent) continue;
    if (!device.carries_output) return device;
    if (!carrying_output) carrying_output = &device;
  }
  if (carrying_output) return *carrying_output;
  return std::nullopt;
}

}  // namespace corvel::streaming
