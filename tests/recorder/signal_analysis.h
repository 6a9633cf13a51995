#pragma once
// Measures on recorded sound: where it is loud, how well it matches a reference, its pitch.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

namespace corvel::recorder::testing {

struct Span {
  std::size_t first = 0;  // first sample above the threshold
  std::size_t last = 0;   // last one
  std::size_t length() const { return last - first + 1; }
};

inline std::optional<Span> loud_span(std::span<const std::int16_t> samples, int threshold = 1000) {
  auto loud = [threshold](std::int16_t x) { return std::abs(static_cast<int>(x)) > threshold; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  if (first == samples.end()) return std::nullopt;
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
  return Span{static_cast<std::size_t>(first - samples.begin()),
              static_cast<std::size_t>(samples.rend() - last - 1)};
}

// The normalised correlation of `reference` with `recorded` shifted by `offset` samples.
inline double correlation_at(std::span<const std::int16_t> recorded, std::span<const std::int16_t> reference,
                             Span compared, std::ptrdiff_t offset) {
  double product = 0.0, recorded_energy = 0.0, reference_energy = 0.0;
  for (std::size_t i = compared.first; i <= compared.last; ++i) {
    const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + offset;
    if (j < 0 || j >= static_cast<std::ptrdiff_t>(recorded.size())) continue;
    const double a = recorded[static_cast<std::size_t>(j)], b = reference[i];
    product += a * b;
    recorded_energy += a * a;
    reference_energy += b * b;
  }
  return recorded_energy > 0 && reference_energy > 0 ? product / std::sqrt(recorded_energy * reference_energy) : 0.0;
}

// The best normalised correlation of `reference`'s loud span with `recorded`, the two aligned at
// the starts or at the ends of their loud spans and shifted by up to `search` samples either way.
inline double best_correlation(std::span<const std::int16_t> recorded, std::span<const std::int16_t> reference,
                               std::ptrdiff_t search = 400) {
  const auto recorded_span = loud_span(recorded);
  const auto reference_span = loud_span(reference);
  if (!recorded_span || !reference_span) return 0.0;
  const std::ptrdiff_t alignments[] = {
      static_cast<std::ptrdiff_t>(recorded_span->first) - static_cast<std::ptrdiff_t>(reference_span->first),
      static_cast<std::ptrdiff_t>(recorded_span->last) - static_cast<std::ptrdiff_t>(reference_span->last)};
  double best = 0.0;
  for (const std::ptrdiff_t aligned : alignments) {
    for (std::ptrdiff_t shift = -search; shift <= search; ++shift) {
      best = std::max(best, correlation_at(recorded, reference, *reference_span, aligned + shift));
    }
  }
  return best;
}

// Hz, from the sign changes inside `span`.
inline double frequency(std::span<const std::int16_t> samples, Span span, double rate) {
  std::size_t crossings = 0;
  for (std::size_t i = span.first + 1; i <= span.last; ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  return static_cast<double>(crossings) / 2.0 / (static_cast<double>(span.length()) / rate);
}

}  // namespace corvel::recorder::testing
