/*
 * Interpolates between neighbouring samples while they arrive, keeping just the latest one besides
 * the output. push() makes the outputs that the new sample completes; finish() settles the length
 * from the number really pushed and fills the tail. Input already at 16 kHz goes straight to the
 * output.
 */
#include "diarization/resampler.h"

#include <cmath>

namespace corvel::diarization {

namespace {

std::size_t output_length(std::size_t samples, double ratio) {
  return static_cast<std::size_t>(std::floor(static_cast<double>(samples) * ratio));
}

}  // namespace

Resampler16k::Resampler16k(std::uint32_t rate, std::size_t expected)
    : ratio_(static_cast<double>(kDiarizationRate) / rate),
      pass_through_(rate == kDiarizationRate),
      expected_(expected),
      expected_length_(output_length(expected, ratio_)) {
  out_.reserve(expected_length_);
}

double Resampler16k::position(std::size_t output) const {
  return static_cast<double>(output) / ratio_;
}

void Resampler16k::push(float sample) {
  const std::size_t index = pushed_++;
  if (pushed_ > expected_) {
    expected_ = pushed_;
    expected_length_ = output_length(expected_, ratio_);
  }
  if (pass_through_) {
    out_.push_back(sample);
    return;
  }
  // Every output between the previous sample and this one can be made now.
  while (out_.size() < expected_length_) {
    const double p = position(out_.size());
    const auto j = static_cast<std::size_t>(std::floor(p));
    // An output between x[j] and x[j+1] waits until x[j+1] arrives. From 44,100 Hz, output 1 sits
    // at 2.75625, so it is made on x[3], as 0.24375 of x[2] plus 0.75625 of x[3].
    if (j + 1 > index) break;
    const double f = p - static_cast<double>(j);
    out_.push_back(static_cast<float>(previous_ * (1.0 - f) + sample * f));
  }
  previous_ = sample;
}

std::vector<float> Resampler16k::finish() && {
  if (pass_through_) return std::move(out_);
  const std::size_t length = output_length(pushed_, ratio_);
  // Fewer samples than expected can leave one output too many: at 48 kHz two samples already make
  // output 0, yet ⌊2/3⌋ is 0.
  if (out_.size() > length) out_.resize(length);
  // What is left lies past the last sample's position, which has no next one to lean on.
  while (out_.size() < length) {
    const double f = position(out_.size()) - std::floor(position(out_.size()));
    out_.push_back(static_cast<float>(previous_ * (1.0 - f) + previous_ * f));
  }
  return std::move(out_);
}

}  // namespace corvel::diarization
