// One feeding step of a live pass on a growing recording, at 1 and at 120 minutes: the work copy,
// its header repair and the read of the last 3 s. A full copy grows with the recording; the
// sparse copy should cost the same at both lengths.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "wav_header.h"
#include "streaming/wav_helpers.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kBytesPerSecond = 32'000;  // 16 kHz mono 16-bit

// A recording as the recorder leaves it while it runs: sizes 0, `minutes` of a quiet hum.
fs::path growing_recording(const fs::path& folder, int minutes) {
  const fs::path path = folder / ("recording_" + std::to_string(minutes) + ".wav");
  if (fs::exists(path)) return path;
  std::ofstream out(path, std::ios::binary);
  corvel::bench::write_wav_header(out, 0, /*running=*/true);
  std::vector<char> second(kBytesPerSecond, 1);
  for (int i = 0; i < minutes * 60; ++i) {
    out.write(second.data(), static_cast<std::streamsize>(second.size()));
  }
  return path;
}

fs::path bench_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "corvel-bench-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return folder;
}

template <bool Sparse>
void FeedingPass(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const fs::path source = growing_recording(bench_folder(), minutes);
  const fs::path copy = bench_folder() / "recording.full.wav";
  const float end = static_cast<float>(minutes * 60);
  for (auto _ : state) {
    if constexpr (Sparse) {
      if (!corvel::streaming::copy_wav_for_range(source, copy, end - 3.0f, end).ok()) {
        state.SkipWithError("copy failed");
      }
    } else {
      fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    }
    if (!corvel::streaming::fix_wav_header(copy).ok()) state.SkipWithError("repair failed");
    const auto samples = corvel::streaming::read_wav_samples_range(copy, end - 3.0f, end);
    benchmark::DoNotOptimize(samples);
    fs::remove(copy);
  }
}

BENCHMARK_TEMPLATE(FeedingPass, false)
    ->Name("FullCopyPass")
    ->Arg(1)
    ->Arg(120)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(FeedingPass, true)
    ->Name("SparseCopyPass")
    ->Arg(1)
    ->Arg(120)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(bench_folder(), ignored);
  return 0;
}
