#pragma once
// Linear resampling to 16 kHz, fed one sample at a time, so a long file at a higher rate never
// has to be held at its own rate: ⌊n × 16000 / rate⌋ samples for n in all, output i taking the
// source position p = i × rate / 16000 between x[⌊p⌋] and the next sample (the last one repeats).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvel::diarization {

inline constexpr std::uint32_t kDiarizationRate = 16000;

class Resampler16k {
 public:
  // `expected` is the number of samples that will be pushed, for the output's size; fewer may
  // come.
  Resampler16k(std::uint32_t rate, std::size_t expected);

  void push(float sample);
  // The output, once every sample has been pushed.
  std::vector<float> finish() &&;

  std::size_t pushed() const { return pushed_; }

 private:
  double position(std::size_t output) const;

  double ratio_;
  bool pass_through_;
  std::size_t expected_;
  std::size_t expected_length_;  // outputs are made up to this many until finish()
  std::size_t pushed_ = 0;
  float previous_ = 0;
  std::vector<float> out_;
};

}  // namespace corvel::diarization
