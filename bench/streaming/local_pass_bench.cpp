// The local loop's own work in one 3 s pass at minute 10 of a recording, everything but the
// server's time: the feeding copy, its header repair and read, the detector on the new samples,
// the chunk's copy, cut and sound test. Reported against the 3 s of real time the pass covers
// (counter "share_of_realtime": below 1 keeps up).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "wav_header.h"
#include "streaming/vad_chunker.h"
#include "streaming/wav_helpers.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kRate = 16000;
constexpr float kPassSeconds = 3.0f;
constexpr int kMinutes = 10;

// A running recording (sizes 0 in the header): tone bursts with pauses, as speech would be.
fs::path recording(const fs::path& folder) {
  const fs::path path = folder / "recording_bench.wav";
  if (fs::exists(path)) return path;
  std::ofstream out(path, std::ios::binary);
  corvel::bench::write_wav_header(out, 0, /*running=*/true);
  for (std::uint64_t i = 0; i < std::uint64_t{kRate} * 60 * kMinutes; ++i) {
    const bool burst = (i / kRate) % 3 != 2;
    const auto sample = static_cast<std::int16_t>(burst ? 8000 * std::sin(i * 0.07) : 0);
    out.put(static_cast<char>(sample & 0xff));
    out.put(static_cast<char>((sample >> 8) & 0xff));
  }
  return path;
}

void BM_LocalPassAtMinuteTen(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / "corvel-bench-local-pass";
  fs::create_directories(folder);
  const fs::path source = recording(folder);
  auto vad = corvel::streaming::create_vad(CORVEL_SILERO_VAD_MODEL);
  if (!vad) {
    state.SkipWithError(vad.error().c_str());
    return;
  }
  const float end = kMinutes * 60.0f;
  const float start = end - kPassSeconds;
  for (auto _ : state) {
    const fs::path full = folder / "recording_bench.full.wav";
    (void)corvel::streaming::copy_wav_for_range(source, full, start, end);
    (void)corvel::streaming::fix_wav_header(full);
    const auto samples = corvel::streaming::read_wav_samples_range(full, start, end);
    (void)vad->feed(*samples);
    benchmark::DoNotOptimize(vad->drain());
    fs::remove(full);
    const fs::path extract = folder / "recording_bench.extract.wav";
    const fs::path chunk = folder / "recording_bench.vad_chunk.wav";
    (void)corvel::streaming::copy_wav_for_range(source, extract, start, end);
    (void)corvel::streaming::fix_wav_header(extract);
    (void)corvel::streaming::extract_wav_segment(extract, chunk, start, end);
    benchmark::DoNotOptimize(corvel::streaming::wav_has_audio(chunk));
    fs::remove(extract);
    fs::remove(chunk);
  }
  state.counters["share_of_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kPassSeconds,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LocalPassAtMinuteTen)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
