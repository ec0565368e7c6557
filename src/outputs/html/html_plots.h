#pragma once
// The two plots of the HTML report as inline SVG: a histogram of the
// per-image prediction times and one bar per class with its detections.
#include <cstddef>
#include <string>
#include <vector>

#include <od_pred/image.h>

namespace odp {

// Equal-width bins from the smallest to the largest time. The number of
// bins is ceil(sqrt(n)), at most `max_bins`; all times equal give one bin
// of width 0. The largest time falls into the last bin.
struct time_bins {
  double lo = 0;
  double width = 0;
  std::vector<std::size_t> counts;
};
time_bins bin_times(const std::vector<double>& times, std::size_t max_bins = 30);

// Axis ticks from `lo` to `hi`: the multiples of one step of 1, 2 or 5
// times a power of ten, so that about `target` of them fall in the range
// (those inside it, ends included). With `whole` the step is at least 1
// (counts). `hi` not above `lo` gives `lo` alone.
std::vector<double> axis_ticks(double lo, double hi, std::size_t target = 5, bool whole = false);

// Decimals a tick label needs for the ticks' step (0.005: 3, 0.2: 1, 5: 0);
// a single tick gets 3.
int tick_decimals(const std::vector<double>& ticks);

// An <svg> element: the bins as bars with a tooltip each ("0.050-0.060 s:
// 12 images"), ticks with labels on both axes (seconds below, images to
// the left). No times give a short "no prediction times" text instead of
// bars.
std::string time_histogram_svg(const std::vector<double>& times);

// One bar of the class plot.
struct class_bar {
  std::string name;
  bgr_color color;
  std::size_t count = 0;
};

// An <svg> element with one labelled horizontal bar per class in the class
// colour, lengths in proportion to the counts, and a detections axis with
// ticks below them.
std::string class_bars_svg(const std::vector<class_bar>& bars);

}  // namespace odp
