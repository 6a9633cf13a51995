// Offline diarization of 60 minutes of 16 kHz audio with the stand-in speaker models: the time of
// one whole run and the process's peak resident memory after it (counter "peak_rss_mb"), beside
// the size of the one float buffer the audio needs ("samples_mb").
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "wav_header.h"
#include "diarization/offline_diarization.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kRate = 16000;
constexpr int kMinutes = 60;

// Two "voices" taking 10 s turns with half a second of silence: a dark tone and a bright one.
fs::path hour_of_dialogue(const fs::path& folder) {
  const fs::path path = folder / "dialogue_hour.wav";
  const std::uint64_t samples = std::uint64_t{kRate} * 60 * kMinutes;
  if (fs::exists(path) && fs::file_size(path) == 44 + samples * 2) return path;
  std::ofstream out(path, std::ios::binary);
  corvel::bench::write_wav_header(out, static_cast<std::uint32_t>(samples * 2));
  std::vector<char> block(kRate * 2);
  for (std::uint64_t second = 0; second < samples / kRate; ++second) {
    const bool bright = (second / 10) % 2 == 1;
    const bool pause = second % 10 == 9;
    for (std::uint32_t i = 0; i < kRate; ++i) {
      const double t = static_cast<double>(second * kRate + i) / kRate;
      const double tone = std::sin(2 * M_PI * (bright ? 3000 : 300) * t);
      const auto value = static_cast<std::int16_t>(pause && i > kRate / 2 ? 0 : 8000 * tone);
      block[2 * i] = static_cast<char>(value & 0xff);
      block[2 * i + 1] = static_cast<char>((value >> 8) & 0xff);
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

void BM_DiarizeAnHour(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / "corvel-bench-diarization";
  fs::create_directories(folder);
  const fs::path audio = hour_of_dialogue(folder);
  const fs::path model_dir = models(folder);
  std::uint32_t speakers = 0;
  for (auto _ : state) {
    auto result = corvel::diarization::diarize_file(model_dir, audio, std::nullopt);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    speakers = result->num_speakers;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["samples_mb"] = kRate * 60.0 * kMinutes * sizeof(float) / (1024.0 * 1024.0);
  state.counters["speakers"] = speakers;
}
BENCHMARK(BM_DiarizeAnHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
