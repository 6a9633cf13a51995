/*
 * Walks a fractional read position across each input interval, interpolating between neighbouring
 * samples and leaving the position and last sample in the caller's state for the next buffer.
 */
#include "recorder/resampler.h"

#include <algorithm>
#include <cmath>

namespace corvel::recorder {

std::size_t max_resampled(double ratio, std::size_t inputs) {
  return static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(inputs))) + 1;
}

std::size_t resample(ResampleAccum& state, std::span<const float> input, std::span<float> output) {
  const double step = 1.0 / state.ratio;
  std::size_t produced = 0;
  for (const float x : input) {
    while (state.pos < 1.0) {
      const auto p = static_cast<float>(state.pos);
      output[produced++] = state.last * (1.0f - p) + x * p;
      state.pos += step;
    }
    // At ratio 0.5 pos goes 0, 2, then 1 here, so the next input yields nothing.
    state.pos = std::max(state.pos - 1.0, 0.0);
    state.last = x;
  }
  return produced;
}

}  // namespace corvel::recorder
