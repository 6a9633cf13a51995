// Offline diarization of an hour (by default; the first argument gives other minutes) of a
// two-voice dialogue with the stand-in speaker models, from a 16 kHz mono source and from the
// same dialogue as a 48 kHz stereo source: each run in a process of its own, so that its peak
// resident memory is its own. The goal: the source's rate does not set the peak, a 48 kHz source
// peaks at most 1.10x the 16 kHz one. Runs alternate between the two sources.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ratio.h"
#include "diarization/offline_diarization.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRepetitions = 3;

void put(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>(value >> (8 * i)));
}

// Two "voices" taking 10 s turns with half a second of silence: a dark tone and a bright one,
// at `rate` in `channels` (both channels alike).
fs::path dialogue(const fs::path& folder, int minutes, std::uint32_t rate, std::uint16_t channels) {
  const fs::path path = folder / ("dialogue_" + std::to_string(minutes) + "min_" +
                                  std::to_string(rate) + "_" + std::to_string(channels) + ".wav");
  const std::uint64_t frames = std::uint64_t{rate} * 60 * static_cast<std::uint64_t>(minutes);
  const std::uint64_t bytes = frames * 2 * channels;
  if (fs::exists(path) && fs::file_size(path) == 44 + bytes) return path;
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put(out, static_cast<std::uint32_t>(36 + bytes), 4);
  out.write("WAVEfmt ", 8);
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, channels, 2);
  put(out, rate, 4);
  put(out, rate * 2u * channels, 4);
  put(out, 2u * channels, 2);
  put(out, 16, 2);
  out.write("data", 4);
  put(out, static_cast<std::uint32_t>(bytes), 4);
  std::vector<char> block(std::size_t{rate} * 2 * channels);
  for (std::uint64_t second = 0; second < frames / rate; ++second) {
    const bool bright = (second / 10) % 2 == 1;
    const bool pause = second % 10 == 9;
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < rate; ++i) {
      const double t = static_cast<double>(second * rate + i) / rate;
      const double tone = std::sin(2 * M_PI * (bright ? 3000 : 300) * t);
      const auto value = static_cast<std::int16_t>(pause && i > rate / 2 ? 0 : 8000 * tone);
      for (std::uint16_t c = 0; c < channels; ++c) {
        block[at++] = static_cast<char>(value & 0xff);
        block[at++] = static_cast<char>((value >> 8) & 0xff);
      }
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

fs::path models(const fs::path& folder) {
  const fs::path dir = folder / "models";
  fs::create_directories(dir / "sherpa-onnx-pyannote-segmentation-3-0");
  const fs::path from(CORVEL_STAND_IN_MODELS_DIR);
  fs::copy_file(from / "stand_in_two_voice_segmentation.onnx",
                dir / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx",
                fs::copy_options::overwrite_existing);
  fs::copy_file(from / "stand_in_embedding.onnx",
                dir / "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx",
                fs::copy_options::overwrite_existing);
  return dir;
}

struct Run {
  double peak_mib = 0;
  double seconds = 0;
  std::uint32_t speakers = 0;
};

// One diarization in a child process: its peak resident memory, its time, its speakers.
Run run_in_child(const fs::path& model_dir, const fs::path& audio) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) std::exit(2);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::uint32_t speakers = 0;
    const double seconds = corvel::bench::seconds_of([&] {
      auto result = corvel::diarization::diarize_file(model_dir, audio, std::nullopt);
      if (!result) {
        std::fprintf(stderr, "diarization failed: %s\n", result.error().c_str());
        ::_exit(1);
      }
      speakers = result->num_speakers;
    });
    const Run run{0, seconds, speakers};
    (void)!::write(pipe_ends[1], &run, sizeof run);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  Run run;
  const bool told = ::read(pipe_ends[0], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
  ::close(pipe_ends[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  if (!told || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  const fs::path folder = fs::temp_directory_path() / "corvel-bench-diarization";
  fs::create_directories(folder);
  const fs::path model_dir = models(folder);
  const fs::path at_16k = dialogue(folder, minutes, 16000, 1);
  const fs::path at_48k = dialogue(folder, minutes, 48000, 2);

  std::vector<Run> runs[2];
  auto measured = [&](const fs::path& audio, std::vector<Run>& kept) {
    return [&] {
      kept.push_back(run_in_child(model_dir, audio));
      return kept.back().peak_mib;
    };
  };
  const auto peak = corvel::bench::interleaved_ratio(kRepetitions, measured(at_16k, runs[0]),
                                                     measured(at_48k, runs[1]));
  const char* names[2] = {"16 kHz mono", "48 kHz stereo"};
  for (int i = 0; i < 2; ++i) {
    std::vector<double> peaks;
    std::vector<double> seconds;
    for (const auto& run : runs[i]) {
      peaks.push_back(run.peak_mib);
      seconds.push_back(run.seconds);
    }
    const auto p = corvel::bench::spread_of(peaks);
    const auto s = corvel::bench::spread_of(seconds);
    std::printf("%d min of %-14s peak %.0f MiB (min %.0f, max %.0f), %.1f s (min %.1f, max %.1f), "
                "%u speakers\n",
                minutes, names[i], p.median, p.min, p.max, s.median, s.min, s.max,
                runs[i].back().speakers);
  }
  std::printf("the 16 kHz audio alone: %.0f MiB\n", 16000.0 * 60 * minutes * 4 / (1024.0 * 1024));
  corvel::bench::print_ratio("peak at 48 kHz / at 16 kHz", peak, 1.10);
  return 0;
}
