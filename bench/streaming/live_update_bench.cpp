// One live-transcript update at 2 hours of recording against 1 minute, the way the loops make it
// once the server has answered: the chunk's words (one segment a word, as the aligner gives them)
// stored in the session under its lock, the update made and sent, and the main thread's part of
// it (the delivery to the listening main page and the dispatcher's arguments WebKit takes). For a
// transcript with speaker labels, and for a meeting, whose system-audio channel also merges an
// overlapping window. Each round makes both sessions afresh and times a few updates spaced apart
// as a recording spaces them (only the updates are timed); the figures are the ratios of the
// job's and the main thread's processor time per update, long / short, from interleaved rounds.
// Goal: within 2x.  Run: streaming_live_update_bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_shell.h"
#include "ratio.h"
#include "streaming/live_updates.h"
#include "streaming/streaming_events.h"
#include "support/heap.h"

namespace {

namespace streaming = corvel::streaming;
using corvel::service::AlignmentSegment;

constexpr double kWordsPerSecond = 2.5;
constexpr double kPassSeconds = 3.0;
constexpr int kTimedPasses = 6;
constexpr auto kSpacing = std::chrono::milliseconds(20);

enum class Kind { Speakers, Meeting };

std::vector<AlignmentSegment> words(double from, double to, std::optional<std::string> speaker) {
  std::vector<AlignmentSegment> out;
  int i = 0;
  for (double at = from; at + 0.4 <= to; at += 1.0 / kWordsPerSecond, ++i) {
    // A sentence every twelve words, as speech has them.
    out.push_back({i % 12 == 11 ? "word." : "word", at, at + 0.35, 0.9f, speaker});
  }
  return out;
}

// A recording's two channels as the session holds them, with the loops' live updates.
class Recording {
 public:
  Recording(Kind kind, double minutes) : kind_(kind) {
    while (at_ < minutes * 60) pass();
  }

  // One 3 s pass of each channel the recording has; processor time of the job's thread (the
  // main thread's part taken out) and of the main thread's part, in seconds.
  std::pair<double, double> timed_pass() {
    const double main_before = shell_.main_thread_seconds();
    const double start = corvel::bench::thread_seconds();
    pass();
    const double main = shell_.main_thread_seconds() - main_before;
    return {corvel::bench::thread_seconds() - start - main, main};
  }

 private:
  void pass() {
    const double end = at_ + kPassSeconds;
    {
      std::lock_guard lock(session_);
      std::optional<std::string> speaker;
      if (kind_ == Kind::Speakers) speaker = static_cast<int>(at_ / 30) % 2 ? "Speaker 2" : "Speaker 1";
      if (local_.append(text_, segments_, words(at_, end, speaker), "english")) {
        local_.send(local_.update(text_, segments_, static_cast<float>(end)));
      }
      if (kind_ == Kind::Meeting) {
        // The system audio's window reaches back 2 s and is transcribed again.
        const double from = std::max(0.0, at_ - 2.0);
        remote_.merge(remote_text_, remote_transcript_, words(from, end, std::nullopt), from, "english");
        remote_.send(remote_.update(remote_text_, remote_transcript_.segments(), static_cast<float>(end)));
      }
    }
    at_ = end;
  }

  Kind kind_;
  corvel::bench::BenchShell shell_{streaming::kTranscriptionUpdateEvent,
                                   streaming::kRemoteTranscriptionUpdateEvent};
  std::mutex session_;
  std::string text_;
  std::vector<AlignmentSegment> segments_;
  std::string remote_text_;
  streaming::Transcript remote_transcript_;
  streaming::LiveUpdates local_{shell_, {streaming::kTranscriptionUpdateEvent,
                                         kind_ == Kind::Meeting ? std::optional<std::string>("local") : std::nullopt,
                                         true}};
  streaming::LiveUpdates remote_{shell_, {streaming::kRemoteTranscriptionUpdateEvent, std::nullopt, false}};
  double at_ = 0;
};

struct Figures {
  std::vector<double> job_ms[2], main_ms[2], job_ratios, main_ratios;
};

// A fresh recording of `minutes`, its timed passes spaced as a recording spaces them; the
// medians of the job's and the main thread's milliseconds per update.
std::pair<double, double> round_of(Kind kind, double minutes, Figures& figures, int size) {
  Recording recording(kind, minutes);
  std::vector<double> job, main;
  for (int i = 0; i < kTimedPasses; ++i) {
    std::this_thread::sleep_for(kSpacing);
    const auto [job_seconds, main_seconds] = recording.timed_pass();
    job.push_back(job_seconds * 1000);
    main.push_back(main_seconds * 1000);
  }
  const double job_median = corvel::bench::spread_of(job).median;
  const double main_median = corvel::bench::spread_of(main).median;
  figures.job_ms[size].push_back(job_median);
  figures.main_ms[size].push_back(main_median);
  return {job_median, main_median};
}

void measure(const char* name, Kind kind, int rounds) {
  Figures figures;
  round_of(kind, 1, figures, 0);
  round_of(kind, 120, figures, 1);
  figures = {};
  for (int round = 0; round < rounds; ++round) {
    std::pair<double, double> short_cost, long_cost;
    if (round % 2 == 0) {
      short_cost = round_of(kind, 1, figures, 0);
      long_cost = round_of(kind, 120, figures, 1);
    } else {
      long_cost = round_of(kind, 120, figures, 1);
      short_cost = round_of(kind, 1, figures, 0);
    }
    figures.job_ratios.push_back(long_cost.first / short_cost.first);
    figures.main_ratios.push_back(long_cost.second / short_cost.second);
  }
  const char* sizes[2] = {"1 min", "120 min"};
  for (int size = 0; size < 2; ++size) {
    const auto job = corvel::bench::spread_of(figures.job_ms[size]);
    const auto main = corvel::bench::spread_of(figures.main_ms[size]);
    std::printf("%s at %-8s job %.3f ms (min %.3f, max %.3f), main thread %.3f ms (min %.3f, max %.3f)\n",
                name, sizes[size], job.median, job.min, job.max, main.median, main.min, main.max);
  }
  const std::string job_name = std::string(name) + ": job, 120 min / 1 min";
  const std::string main_name = std::string(name) + ": main thread, 120 min / 1 min";
  corvel::bench::print_ratio(job_name.c_str(), corvel::bench::spread_of(figures.job_ratios), 2.0);
  corvel::bench::print_ratio(main_name.c_str(), corvel::bench::spread_of(figures.main_ratios), 2.0);
}

}  // namespace

int main(int argc, char** argv) {
  corvel::support::keep_heap_slack();  // the application's own heap settings
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  std::printf("%d interleaved rounds of %d updates each, word-level segments\n", rounds, kTimedPasses);
  measure("speakers", Kind::Speakers, rounds);
  measure("meeting", Kind::Meeting, rounds);
  return 0;
}
