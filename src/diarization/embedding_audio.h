#pragma once
// The audio of a whole chunk file for speaker embeddings: any PCM WAV (8, 16, 24 or 32-bit
// integers, 32-bit floats, plain or extensible format) read whole into memory, so for chunks only.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/result.h"

namespace corvel::diarization {

struct WavSamples {
  std::vector<float> samples;  // mono: each frame's channel mean, integers scaled to [-1, 1)
  std::uint32_t sample_rate = 0;
};

// Samples the file does not hold whole are left out; a last frame cut short counts with the
// channels it has, divided by the full channel count. Fails with "Failed to open WAV file: {}".
Result<WavSamples> read_wav_samples(const std::filesystem::path& path);

}  // namespace corvel::diarization
