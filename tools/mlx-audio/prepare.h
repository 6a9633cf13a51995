#pragma once
// The one real piece of work the stand-in can do: turn any audio file into a 16 kHz mono 16-bit
// WAV work file with ffmpeg, which the caller deletes.
#include <cstdint>
#include <optional>
#include <string>

namespace standin {

struct PreparedAudio {
  std::string wav_path;
  double duration = 0;  // seconds
  std::uint64_t sample_count = 0;
};

struct PrepareOutcome {
  std::optional<PreparedAudio> audio;
  int status = 200;    // the HTTP status of a failure
  std::string error;   // its text
};

PrepareOutcome prepare_audio(const std::string& path);

}  // namespace standin
