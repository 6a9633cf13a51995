// One window of a file transcription near the end of a prepared WAV of 1, 60 and 180 minutes, the
// way the application runs it, everything but the server's time and the page's: cutting the
// window from the prepared WAV, the silence test, the merge of 25 aligned segments (a word each)
// into the transcript so far, the post-processing pass, the update handed to the shell, and the
// main thread's part of it (the delivery to the listening main page and the dispatcher's
// arguments WebKit takes), under the application's own heap settings. The page's handling of each
// update is measured in the web view by bench/pages. The goal: a window at 180 min costs at most
// 1.5x a window at 1 min, in processor time from interleaved repetitions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_shell.h"
#include "ratio.h"
#include "wav_header.h"
#include "file_transcription/file_job.h"
#include "service/service_manager.h"
#include "streaming/wav_helpers.h"
#include "support/heap.h"

namespace {

namespace fs = std::filesystem;
namespace ft = corvel::file_transcription;
using corvel::Json;
using corvel::Result;
using corvel::service::AlignmentSegment;

constexpr std::uint32_t kRate = 16000;
constexpr int kWordsPerWindow = 25;
constexpr int kWindowsPerRepetition = 20;
constexpr int kRepetitions = 21;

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

// A job at its last window, with the transcript of every window before it.
class JobAtTheEnd {
 public:
  explicit JobAtTheEnd(int minutes)
      : service_(fs::temp_directory_path()), transcript_(shell_, "/music/talk.mp3") {
    const fs::path folder = fs::temp_directory_path() / "corvel-bench-file-windows";
    fs::create_directories(folder);
    prepared_ = prepared_wav(folder, minutes);
    window_file_ = folder / ("window-" + std::to_string(minutes) + ".segment.wav");
    const float duration = static_cast<float>(minutes) * 60.0f;
    last_ = {duration - 12.0f, duration};
    for (float at = 0; at < last_.start; at += 10.0f) {
      const ft::Window window{at == 0 ? 0 : at - 2.0f, at + 10.0f};
      transcript_.add(window_words(window.start), window, {false, false}, "english", service_);
    }
  }

  // One window as the job runs it once the server has answered.
  bool window() {
    if (!corvel::streaming::extract_wav_segment(prepared_, window_file_, last_.start, last_.end)) {
      return false;
    }
    benchmark::DoNotOptimize(corvel::streaming::wav_has_audio(window_file_));
    transcript_.add(window_words(last_.start), last_, {false, false}, "english", service_);
    return true;
  }

  // Seconds of processor time per window, the job's and the main thread's together, over a few
  // in a row: time the machine's other work takes from it does not count. `main` gets the main
  // thread's share.
  double seconds_per_window(double& main) {
    const double start = corvel::bench::thread_seconds();
    const double main_start = shell_.main_thread_seconds();
    for (int i = 0; i < kWindowsPerRepetition; ++i) window();
    main = (shell_.main_thread_seconds() - main_start) / kWindowsPerRepetition;
    return (corvel::bench::thread_seconds() - start) / kWindowsPerRepetition;
  }

  std::size_t segments() const { return transcript_.segments().size(); }
  std::size_t payload_bytes() const { return shell_.last_size(); }

 private:
  corvel::bench::BenchShell shell_{{ft::kFileTranscriptionUpdateEvent}};
  corvel::service::ServiceManager service_;
  ft::WindowedTranscript transcript_;
  fs::path prepared_;
  fs::path window_file_;
  ft::Window last_;
};

void BM_Window(benchmark::State& state) {
  JobAtTheEnd job(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!job.window()) {
      state.SkipWithError("extract failed");
      return;
    }
  }
  state.counters["segments"] = static_cast<double>(job.segments());
  state.counters["payload_kb"] = static_cast<double>(job.payload_bytes()) / 1024.0;
}
BENCHMARK(BM_Window)->Arg(1)->Arg(60)->Arg(180)->Unit(benchmark::kMicrosecond);

// The update alone: the window's words merged, the payload brought up to date, serialised and
// emitted.
void BM_UpdatePayload(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  corvel::bench::BenchShell shell({ft::kFileTranscriptionUpdateEvent});
  corvel::service::ServiceManager service(fs::temp_directory_path());
  ft::WindowedTranscript transcript(shell, "/music/talk.mp3");
  const float end = static_cast<float>(minutes) * 60.0f;
  for (float at = 0; at < end - 12.0f; at += 10.0f) {
    const ft::Window window{at == 0 ? 0 : at - 2.0f, at + 10.0f};
    transcript.add(window_words(window.start), window, {false, false}, "english", service);
  }
  const ft::Window last{end - 12.0f, end};
  for (auto _ : state) {
    transcript.add(window_words(last.start), last, {false, false}, "english", service);
  }
  state.counters["segments"] = static_cast<double>(transcript.segments().size());
}
BENCHMARK(BM_UpdatePayload)->Arg(1)->Arg(60)->Arg(180)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  corvel::support::keep_heap_slack();  // the application's own heap settings
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  JobAtTheEnd one(1);
  JobAtTheEnd hour(60);
  JobAtTheEnd three_hours(180);
  std::vector<double> per_window_ms[3];
  std::vector<double> main_ms[3];
  auto timed = [&](JobAtTheEnd& job, int size) {
    return [&job, &per_window_ms, &main_ms, size] {
      double main = 0;
      const double seconds = job.seconds_per_window(main);
      per_window_ms[size].push_back(seconds * 1000);
      main_ms[size].push_back(main * 1000);
      return seconds;
    };
  };
  const auto at_60 = corvel::bench::interleaved_ratio(kRepetitions, timed(one, 0), timed(hour, 1));
  const auto at_180 = corvel::bench::interleaved_ratio(
      kRepetitions, timed(one, 0), timed(three_hours, 2));
  const char* names[3] = {"1 min", "60 min", "180 min"};
  JobAtTheEnd* jobs[3] = {&one, &hour, &three_hours};
  for (int i = 0; i < 3; ++i) {
    const auto spread = corvel::bench::spread_of(per_window_ms[i]);
    const auto main = corvel::bench::spread_of(main_ms[i]);
    std::printf("window at %-8s %.3f ms of CPU (min %.3f, max %.3f), of it the main thread's %.3f ms "
                "(min %.3f, max %.3f), %zu segments, last delivery %.1f KB\n",
                names[i], spread.median, spread.min, spread.max, main.median, main.min, main.max,
                jobs[i]->segments(), static_cast<double>(jobs[i]->payload_bytes()) / 1024.0);
  }
  corvel::bench::print_ratio("window at 60 min / at 1 min", at_60, 1.5);
  corvel::bench::print_ratio("window at 180 min / at 1 min", at_180, 1.5);
  return 0;
}
