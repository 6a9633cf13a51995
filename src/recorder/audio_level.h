#pragma once
// One level reading per delivered audio buffer, and the ring that carries the readings from the
// audio thread to the session that shows them.
#include <cstddef>

#include "runtime/channel.h"

namespace corvel::recorder {

struct AudioLevel {
  float rms = 0.0f;   // root mean square of the buffer's 16 kHz mono samples (values in -1..1)
  float peak = 0.0f;  // largest absolute sample of the buffer
  float time = 0.0f;  // seconds of audio produced before this buffer
};

// The audio thread offers readings without waiting; a full ring drops them.
using LevelChannel = runtime::BoundedChannel<AudioLevel>;
inline constexpr std::size_t kLevelChannelCapacity = 64;

}  // namespace corvel::recorder
