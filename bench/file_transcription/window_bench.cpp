// One window of a file transcription near the end of a prepared WAV of 1, 60 and 180 minutes,
// everything but the server's time: cutting the window from the prepared WAV, the silence test,
// the merge of 25 aligned segments into the transcript so far, the post-processing pass, and
// (reported apart, as it is the one part that grows with the transcript) the update's payload.
// Compare the "window" lines across lengths: the goal is 180 min / 1 min <= 1.5.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "wav_header.h"
#include "file_transcription/file_job.h"
#include "file_transcription/transcript.h"
#include "file_transcription/window_refinement.h"
#include "service/service_manager.h"
#include "streaming/streaming_events.h"
#include "streaming/wav_helpers.h"

namespace {

namespace fs = std::filesystem;
namespace ft = corvel::file_transcription;
using corvel::service::AlignmentSegment;

constexpr std::uint32_t kRate = 16000;
constexpr int kWordsPerWindow = 25;

// A prepared WAV (16 kHz mono 16-bit) of `minutes` of tone, written once and kept.
fs::path prepared_wav(const fs::path& folder, int minutes) {
  const fs::path path = folder / ("prepared_" + std::to_string(minutes) + "min.wav");
  const std::uint64_t samples = std::uint64_t{kRate} * 60 * static_cast<std::uint64_t>(minutes);
  if (fs::exists(path) && fs::file_size(path) == 44 + samples * 2) return path;
  std::ofstream out(path, std::ios::binary);
  corvel::bench::write_wav_header(out, static_cast<std::uint32_t>(samples * 2));
  std::vector<char> block(kRate * 2);
  for (std::uint64_t second = 0; second < samples / kRate; ++second) {
    for (std::uint32_t i = 0; i < kRate; ++i) {
      const auto value = static_cast<std::int16_t>(8000 * std::sin((second * kRate + i) * 0.07));
      block[2 * i] = static_cast<char>(value & 0xff);
      block[2 * i + 1] = static_cast<char>((value >> 8) & 0xff);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

std::vector<AlignmentSegment> window_words(float start) {
  std::vector<AlignmentSegment> words;
  for (int i = 0; i < kWordsPerWindow; ++i) {
    const double at = start + i * 0.45;
    words.push_back({" word" + std::to_string(i), at, at + 0.4, 0.9f, std::nullopt});
  }
  return words;
}

// The transcript as it stands when the window at `start` comes.
ft::Transcript transcript_until(float start) {
  ft::Transcript transcript;
  for (float at = 0; at < start; at += 10.0f) {
    transcript.merge(window_words(at == 0 ? 0 : at - 2.0f), at == 0 ? 0 : at - 2.0f);
  }
  return transcript;
}

struct WindowSetUp {
  fs::path prepared;
  fs::path window_file;
  float start;
  float end;
};

WindowSetUp set_up(int minutes) {
  const fs::path folder = fs::temp_directory_path() / "corvel-bench-file-windows";
  fs::create_directories(folder);
  const float duration = minutes * 60.0f;
  return {prepared_wav(folder, minutes), folder / "prepared.segment.wav", duration - 12.0f,
          duration};
}

void BM_Window(benchmark::State& state) {
  const auto setup = set_up(static_cast<int>(state.range(0)));
  ft::Transcript transcript = transcript_until(setup.start);
  corvel::service::ServiceManager unused_service(fs::temp_directory_path());
  for (auto _ : state) {
    if (!corvel::streaming::extract_wav_segment(setup.prepared, setup.window_file, setup.start,
                                                setup.end)) {
      state.SkipWithError("extract failed");
      return;
    }
    benchmark::DoNotOptimize(corvel::streaming::wav_has_audio(setup.window_file));
    transcript.merge(window_words(setup.start), setup.start);
    ft::post_process_window(transcript.segments(), setup.start, setup.end, {false, false},
                            "english", unused_service);
  }
  state.counters["segments"] = static_cast<double>(transcript.segments().size());
}
BENCHMARK(BM_Window)->Arg(1)->Arg(60)->Arg(180)->Unit(benchmark::kMicrosecond);

void BM_UpdatePayload(benchmark::State& state) {
  const auto setup = set_up(static_cast<int>(state.range(0)));
  ft::Transcript transcript = transcript_until(setup.end);
  for (auto _ : state) {
    const std::string text = corvel::streaming::joined_text(transcript.segments());
    benchmark::DoNotOptimize(ft::update_json(text, false, "/music/talk.mp3", transcript.segments()));
  }
  state.counters["segments"] = static_cast<double>(transcript.segments().size());
}
BENCHMARK(BM_UpdatePayload)->Arg(1)->Arg(60)->Arg(180)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
