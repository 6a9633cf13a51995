#pragma once
// Audio the diarization and file transcription tests make: WAV files written sample by sample,
// and a two-voice dialogue spoken by espeak-ng in two clearly different voices.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/child.h"

namespace corvel::test {

inline void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}
inline void put_u32(std::string& out, std::uint32_t value) {
  put_u16(out, static_cast<std::uint16_t>(value & 0xffff));
  put_u16(out, static_cast<std::uint16_t>(value >> 16));
}

// A WAV of `format` (1 integer PCM, 3 float) with the given raw sample bytes.
inline void write_wav_bytes(const std::filesystem::path& path, std::uint16_t format,
                            std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                            const std::string& data) {
  std::string out = "RIFF";
  put_u32(out, static_cast<std::uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, format);
  put_u16(out, channels);
  put_u32(out, rate);
  put_u32(out, rate * channels * bits / 8);
  put_u16(out, static_cast<std::uint16_t>(channels * bits / 8));
  put_u16(out, bits);
  out += "data";
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out += data;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << out;
}

// 16 kHz mono 16-bit: `level(t)` is the amplitude of a 440 Hz tone at second t (0 is silence).
inline void write_tone_wav(const std::filesystem::path& path, double seconds,
                           const std::function<double(double)>& level) {
  const auto frames = static_cast<std::size_t>(std::llround(seconds * 16000));
  std::string data;
  data.reserve(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 16000;
    const double value = level(t) * std::sin(2 * M_PI * 440 * t);
    put_u16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value))));
  }
  write_wav_bytes(path, 1, 1, 16000, 16, data);
}

inline bool run_quietly(const std::string& program, const std::vector<std::string>& arguments) {
  runtime::ChildOptions options;
  options.stdout_mode = runtime::Stdio::null;
  options.stderr_mode = runtime::Stdio::null;
  auto child = runtime::Child::spawn(program, arguments, options);
  if (!child.ok()) return false;
  auto status = child->wait();
  return status.ok() && status->code() == 0;
}

// The turns of the dialogue: who speaks, and the text.
struct Line {
  int voice;  // 0 or 1
  std::string text;
};

inline const std::vector<Line>& dialogue_lines() {
  static const std::vector<Line> lines = {
      {0, "Good morning. I would like to talk about the plans for the new library building, "
          "the reading rooms, the garden and the long wooden tables near the windows."},
      {1, "Thank you for coming. We have looked at every drawing, and we think the garden "
          "should face the river, so that readers can see the water all afternoon."},
      {0, "That sounds wonderful. Then the stairs should move to the north side, and the "
          "children's corner can take the bright room beside the main entrance."},
      {1, "Agreed. I will ask the architects to send the revised plans before the end of the "
          "month, together with the new costs for the roof and the heating."},
  };
  return lines;
}

// The dialogue as a 16 kHz mono WAV: voice 0 low, male and dark, voice 1 whispered and bright, half a
// second of silence between the lines. Returns the times [start, end) of each line.
inline std::vector<std::pair<double, double>> write_dialogue(const std::filesystem::path& folder,
                                                             const std::filesystem::path& out) {
  std::filesystem::create_directories(folder);
  std::vector<std::string> pieces;
  std::vector<std::pair<double, double>> times;
  double at = 0;
  const std::string gap = (folder / "gap.wav").string();
  run_quietly("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", gap, "trim", "0", "0.5"});
  int index = 0;
  for (const auto& line : dialogue_lines()) {
    const std::string spoken = (folder / ("line" + std::to_string(index) + ".wav")).string();
    const std::string resampled = (folder / ("line16k" + std::to_string(index) + ".wav")).string();
    ++index;
    if (line.voice == 0) {
      run_quietly("espeak-ng", {"-v", "en-us+m3", "-p", "0", "-s", "160", "-w", spoken, line.text});
    } else {
      run_quietly("espeak-ng", {"-v", "en-gb+whisper", "-p", "90", "-s", "160", "-w", spoken, line.text});
    }
    // A dark voice and a bright one, so that even the stand-in embedding tells them apart.
    run_quietly("sox", {spoken, "-r", "16000", "-c", "1", "-b", "16", resampled,
                        line.voice == 0 ? "lowpass" : "highpass",
                        line.voice == 0 ? "1000" : "2000"});
    std::ifstream probe(resampled, std::ios::binary | std::ios::ate);
    const double seconds = (static_cast<double>(probe.tellg()) - 44) / 32000;
    times.emplace_back(at, at + seconds);
    at += seconds + 0.5;
    pieces.push_back(resampled);
    pieces.push_back(gap);
  }
  pieces.pop_back();
  pieces.push_back(out.string());
  run_quietly("sox", pieces);
  return times;
}

}  // namespace corvel::test
