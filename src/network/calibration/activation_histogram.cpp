#include "network/calibration/activation_histogram.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include <opencv2/core/utility.hpp>

namespace odp::calibration {
namespace {

// The smallest power of two at or above `x` (> 0).
double power_of_two_above(double x) {
  int exponent = 0;
  const double mantissa = std::frexp(x, &exponent);  // x = mantissa * 2^exponent, 0.5 <= m < 1
  return mantissa == 0.5 ? x : std::ldexp(1.0, exponent);
}

// Doubles the range, bins 2i and 2i+1 becoming bin i.
void double_range(activation_histogram& h) {
  const std::size_t n = h.counts.size();
  for (std::size_t i = 0; i < n / 2; ++i) h.counts[i] = h.counts[2 * i] + h.counts[2 * i + 1];
  std::fill(h.counts.begin() + static_cast<std::ptrdiff_t>(n / 2), h.counts.end(), 0);
  h.range *= 2;
}

struct batch_facts {
  float max_abs = 0;
  bool negative = false;
  bool finite = true;
  std::uint64_t zeros = 0;
};

batch_facts facts_of(const float* data, std::size_t n) {
  batch_facts f;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = data[i];
    if (!std::isfinite(v)) {
      f.finite = false;
      return f;
    }
    f.negative |= v < 0;
    f.zeros += v == 0;
    f.max_abs = std::max(f.max_abs, std::fabs(v));
  }
  return f;
}

}  // namespace

void activation_histogram::add(const float* data, std::size_t n) {
  if (n == 0) return;
  // Chunks of fixed size, so that the work splits the same way whatever the
  // thread count; the counts are whole numbers, so their sums do not
  // depend on the order either.
  constexpr std::size_t chunk = std::size_t{1} << 16;
  const int chunks = static_cast<int>((n + chunk - 1) / chunk);
  std::vector<batch_facts> facts(static_cast<std::size_t>(chunks));
  cv::parallel_for_(cv::Range(0, chunks), [&](const cv::Range& r) {
    for (int c = r.start; c < r.end; ++c) {
      const std::size_t begin = static_cast<std::size_t>(c) * chunk;
      facts[static_cast<std::size_t>(c)] = facts_of(data + begin, std::min(chunk, n - begin));
    }
  });
  batch_facts all;
  for (const auto& f : facts) {
    if (!f.finite) throw std::invalid_argument("a value that is not finite");
    all.max_abs = std::max(all.max_abs, f.max_abs);
    all.negative |= f.negative;
    all.zeros += f.zeros;
  }
  negative |= all.negative;
  max_abs = std::max(max_abs, all.max_abs);
  values += n;
  zeros += all.zeros;
  if (all.zeros == n) return;  // nothing for the bins
  if (range == 0) range = power_of_two_above(all.max_abs);
  while (all.max_abs > range) double_range(*this);

  const std::size_t bins = counts.size();
  const double per_unit = static_cast<double>(bins) / range;
  std::mutex merging;
  cv::parallel_for_(cv::Range(0, chunks), [&](const cv::Range& r) {
    std::vector<std::uint64_t> local(bins, 0);
    const std::size_t begin = static_cast<std::size_t>(r.start) * chunk;
    const std::size_t end = std::min(n, static_cast<std::size_t>(r.end) * chunk);
    for (std::size_t i = begin; i < end; ++i) {
      if (data[i] == 0) continue;
      const double at = std::fabs(static_cast<double>(data[i])) * per_unit;
      ++local[std::min(bins - 1, static_cast<std::size_t>(at))];
    }
    const std::lock_guard<std::mutex> lock(merging);
    for (std::size_t b = 0; b < bins; ++b) counts[b] += local[b];
  });
}

}  // namespace odp::calibration
