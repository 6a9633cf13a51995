#pragma once
// Linear resampling whose phase carries from one buffer to the next, so a recording cut into
// buffers of any size gives the same samples as one long buffer. No low-pass filter.
#include <cstddef>
#include <span>

namespace corvel::recorder {

struct ResampleAccum {
  double ratio = 1.0;  // target rate / native rate
  double pos = 0.0;    // read position between the previous input (0) and the current one (1)
  float last = 0.0f;   // the previous input sample
};

// The most outputs resample() can give for `inputs` samples at `ratio`.
std::size_t max_resampled(double ratio, std::size_t inputs);

// Writes the outputs for `input` to the front of `output` (room for max_resampled) and returns
// how many there are. Each output lies on the line between the previous and the current input.
std::size_t resample(ResampleAccum& state, std::span<const float> input, std::span<float> output);

}  // namespace corvel::recorder
