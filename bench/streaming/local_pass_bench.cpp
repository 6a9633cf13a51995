// The local loop's own work in one 3 s pass, everything but the server's time: the feeding copy,
// its header repair and read, the detector on the new samples, the chunk's copy, cut and sound
// test. Measured at the end of a 1-minute and a 2-hour recording in interleaved repetitions and
// printed as the ratio of the two (a long session must cost what a short one does), with each
// pass's share of the 3 s of real time it covers (below 1 keeps up).
// Run: streaming_local_pass_bench [repetitions].
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ratio.h"
#include "streaming/vad_chunker.h"
#include "streaming/wav_helpers.h"
#include "wav_header.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kRate = 16000;
constexpr float kPassSeconds = 3.0f;
constexpr int kPassesPerSample = 5;

// A running recording of `minutes` (sizes 0 in the header): tone bursts with pauses, as speech
// would be.
fs::path recording(const fs::path& folder, int minutes) {
  const fs::path path = folder / ("recording_bench_" + std::to_string(minutes) + ".wav");
  if (fs::exists(path)) return path;
  std::ofstream out(path, std::ios::binary);
  corvel::bench::write_wav_header(out, 0, /*running=*/true);
  std::vector<char> second(kRate * 2);
  for (std::uint64_t s = 0; s < std::uint64_t{60} * minutes; ++s) {
    const bool burst = s % 3 != 2;
    for (std::uint32_t j = 0; j < kRate; ++j) {
      const std::uint64_t i = s * kRate + j;
      const auto sample = static_cast<std::int16_t>(burst ? 8000 * std::sin(i * 0.07) : 0);
      second[2 * j] = static_cast<char>(sample & 0xff);
      second[2 * j + 1] = static_cast<char>((sample >> 8) & 0xff);
    }
    out.write(second.data(), static_cast<std::streamsize>(second.size()));
  }
  return path;
}

// One pass over the last 3 s of `source`, as the loop runs it at that point of the recording.
void pass(corvel::streaming::VoiceActivityDetector& vad, const fs::path& folder, const fs::path& source, float end) {
  const float start = end - kPassSeconds;
  const fs::path full = folder / "recording_bench.full.wav";
  (void)corvel::streaming::copy_wav_for_range(source, full, start, end);
  (void)corvel::streaming::fix_wav_header(full);
  const auto samples = corvel::streaming::read_wav_samples_range(full, start, end);
  if (samples) (void)vad.feed(*samples);
  (void)vad.drain();
  fs::remove(full);
  const fs::path extract = folder / "recording_bench.extract.wav";
  const fs::path chunk = folder / "recording_bench.vad_chunk.wav";
  (void)corvel::streaming::copy_wav_for_range(source, extract, start, end);
  (void)corvel::streaming::fix_wav_header(extract);
  (void)corvel::streaming::extract_wav_segment(extract, chunk, start, end);
  volatile bool sound = corvel::streaming::wav_has_audio(chunk);
  (void)sound;
  fs::remove(extract);
  fs::remove(chunk);
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 15;
  const fs::path folder = fs::temp_directory_path() / "corvel-bench-local-pass";
  fs::create_directories(folder);
  constexpr int kShort = 1;
  constexpr int kLong = 120;
  const fs::path short_source = recording(folder, kShort);
  const fs::path long_source = recording(folder, kLong);
  auto vad = corvel::streaming::create_vad(CORVEL_SILERO_VAD_MODEL);
  if (!vad) {
    std::fprintf(stderr, "%s\n", vad.error().c_str());
    return 1;
  }
  std::vector<double> short_shares, long_shares;
  auto passes = [&](const fs::path& source, int minutes, std::vector<double>& shares) {
    const double seconds = corvel::bench::seconds_of([&] {
      for (int i = 0; i < kPassesPerSample; ++i) pass(*vad, folder, source, minutes * 60.0f);
    });
    shares.push_back(seconds / kPassesPerSample / kPassSeconds);
    return seconds;
  };
  const corvel::bench::Spread ratio = corvel::bench::interleaved_ratio(
      repetitions, [&] { return passes(short_source, kShort, short_shares); },
      [&] { return passes(long_source, kLong, long_shares); });
  std::printf("local pass, minute %d / minute %d, %d interleaved repetitions:\n", kLong, kShort, repetitions);
  corvel::bench::print_ratio("one 3 s pass", ratio, 1.5);
  for (const auto& [minutes, shares] : {std::pair{kShort, &short_shares}, std::pair{kLong, &long_shares}}) {
    const corvel::bench::Spread share = corvel::bench::spread_of(*shares);
    std::printf("  share_of_realtime at minute %d: %.4f (min %.4f, max %.4f; below 1 keeps up)\n", minutes,
                share.median, share.min, share.max);
  }
  fs::remove_all(folder);
  return 0;
}
