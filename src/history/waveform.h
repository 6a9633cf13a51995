#pragma once
// The small waveform stored with a record: at most 200 points in 0..1, one per equal stretch
// of the audio from its start, scaled so the loudest point is 1 (all 0 for silent audio or a
// sample width other than 16-bit integer or 32-bit float).
#include <string>
#include <vector>

#include "support/result.h"

namespace corvel::history {

inline constexpr std::size_t kWaveformPoints = 200;

// Reads the first channel of a RIFF/WAVE file. A data chunk that claims more bytes than the
// file holds is read as far as the file goes.
Result<std::vector<float>> generate_waveform_from_wav(const std::string& path);

}  // namespace corvel::history
