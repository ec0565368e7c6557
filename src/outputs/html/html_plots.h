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

// An <svg> element: the bins as bars with a tooltip each ("0.050-0.060 s:
// 12 images"), the time range below and the highest count beside them.
// No times give a short "no prediction times" text instead of bars.
std::string time_histogram_svg(const std::vector<double>& times);

// One bar of the class plot.
struct class_bar {
  std::string name;
  bgr_color color;
  std::size_t count = 0;
};

// An <svg> element with one labelled horizontal bar per class in the class
// colour, lengths in proportion to the counts.
std::string class_bars_svg(const std::vector<class_bar>& bars);

}  // namespace odp
