#pragma once
// The magnitudes a blob took over the calibration passes, as a histogram of
// |x| with a fixed number of bins over [0, range), exact zeros (which every
// range represents exactly, as the many zeros after a ReLU) counted apart.
// Built in one pass: the
// range starts at the power of two at or above the first largest magnitude
// and doubles (neighbouring bins merged in pairs) whenever a value reaches
// past it, so the largest magnitude always lies in the upper half of the
// bins, and the same values in the same order give the same histogram.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace odp::calibration {

inline constexpr std::size_t histogram_bins = 2048;

struct activation_histogram {
  std::vector<std::uint64_t> counts = std::vector<std::uint64_t>(histogram_bins, 0);
  std::uint64_t zeros = 0;  // values exactly 0, in no bin
  // The upper edge of the last bin: 0 until a magnitude above 0 arrives,
  // then a power of two.
  double range = 0;
  float max_abs = 0;       // the largest magnitude seen, exactly
  bool negative = false;   // whether any value was below 0
  std::uint64_t values = 0;

  // Counts `n` values. Throws std::invalid_argument for a value that is
  // not finite (NaN or infinite), naming neither: the caller names the blob.
  void add(const float* data, std::size_t n);

  // The width of one bin (0 while `range` is 0).
  double bin_width() const { return range / static_cast<double>(counts.size()); }
};

}  // namespace odp::calibration
