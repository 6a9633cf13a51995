#pragma once
// Ratios from interleaved repetitions: a subject and its reference are measured in turn, so a
// change of the machine's load touches both alike, and the ratio is printed as its median with
// the smallest and largest of the repetitions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace corvel::bench {

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

inline Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  const double median = values.size() % 2 == 1 ? values[middle]
                                                : (values[middle - 1] + values[middle]) / 2;
  return {values.front(), median, values.back()};
}

// Seconds that `work` takes by the steady clock.
inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Measures `reference` and `subject` once each to warm up, then `repetitions` times in turn,
// alternating which goes first; each returns its cost in any unit both share. The spread is that
// of the per-repetition ratios subject / reference.
inline Spread interleaved_ratio(int repetitions, const std::function<double()>& reference,
                                const std::function<double()>& subject) {
  reference();
  subject();
  std::vector<double> ratios;
  for (int round = 0; round < repetitions; ++round) {
    double reference_cost = 0;
    double subject_cost = 0;
    if (round % 2 == 0) {
      reference_cost = reference();
      subject_cost = subject();
    } else {
      subject_cost = subject();
      reference_cost = reference();
    }
    if (reference_cost > 0) ratios.push_back(subject_cost / reference_cost);
  }
  return spread_of(std::move(ratios));
}

// One line: "name  1.23x (min 1.10, max 1.40; goal at most 1.50x)".
inline void print_ratio(const char* name, const Spread& ratio, double goal) {
  std::printf("%-40s %.2fx (min %.2f, max %.2f; goal at most %.2fx)%s\n", name, ratio.median,
              ratio.min, ratio.max, goal, ratio.median <= goal ? "" : "  OVER GOAL");
  std::fflush(stdout);
}

}  // namespace corvel::bench
