// Inline SVG plots of the HTML report.
#include "outputs/html/html_plots.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "outputs/html/html_text.h"

namespace odp {

time_bins bin_times(const std::vector<double>& times, std::size_t max_bins) {
  time_bins bins;
  if (times.empty()) return bins;
  const auto [lo_it, hi_it] = std::minmax_element(times.begin(), times.end());
  const double lo = *lo_it;
  const double hi = *hi_it;
  bins.lo = lo;
  std::size_t n = 1;
  if (hi > lo) {
    n = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(times.size()))));
    n = std::clamp<std::size_t>(n, 1, std::max<std::size_t>(max_bins, 1));
    bins.width = (hi - lo) / static_cast<double>(n);
  }
  bins.counts.assign(n, 0);
  for (const double t : times) {
    std::size_t k = 0;
    if (bins.width > 0) k = static_cast<std::size_t>((t - lo) / bins.width);
    ++bins.counts[std::min(k, n - 1)];
  }
  return bins;
}

namespace {

constexpr int plot_w = 640;
constexpr int plot_h = 180;
constexpr int margin_left = 48;
constexpr int margin_bottom = 28;
constexpr int margin_top = 10;

}  // namespace

std::string time_histogram_svg(const std::vector<double>& times) {
  const time_bins bins = bin_times(times);
  const int width = margin_left + plot_w + 10;
  const int height = margin_top + plot_h + margin_bottom;
  std::string svg = fmt::format(
      "<svg class=\"plot\" id=\"time-histogram\" "
      "width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" role=\"img\" "
      "aria-label=\"histogram of prediction times\">\n",
      width, height);
  if (bins.counts.empty()) {
    svg += fmt::format("<text x=\"{}\" y=\"{}\">no prediction times</text>\n", margin_left,
                       margin_top + plot_h / 2);
    return svg + "</svg>\n";
  }
  const std::size_t top = *std::max_element(bins.counts.begin(), bins.counts.end());
  const double bar_w = static_cast<double>(plot_w) / static_cast<double>(bins.counts.size());
  const int base = margin_top + plot_h;
  svg += fmt::format(
      "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"#444\"/>\n"
      "<line x1=\"{0}\" y1=\"{3}\" x2=\"{0}\" y2=\"{1}\" stroke=\"#444\"/>\n",
      margin_left, base, margin_left + plot_w, margin_top);
  for (std::size_t k = 0; k < bins.counts.size(); ++k) {
    const std::size_t c = bins.counts[k];
    const double h = static_cast<double>(plot_h) * static_cast<double>(c) / static_cast<double>(top);
    const double from = bins.lo + bins.width * static_cast<double>(k);
    svg += fmt::format(
        "<rect class=\"bin\" data-count=\"{}\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" "
        "height=\"{:.1f}\" fill=\"#4a7bb7\"><title>{:.3f}-{:.3f} s: {} image{}</title></rect>\n",
        c, margin_left + bar_w * static_cast<double>(k) + 0.5, base - h, std::max(bar_w - 1.0, 0.5),
        h, from, from + bins.width, c, c == 1 ? "" : "s");
  }
  const double hi = bins.lo + bins.width * static_cast<double>(bins.counts.size());
  svg += fmt::format(
      "<text x=\"{0}\" y=\"{1}\" font-size=\"12\">{2:.3f} s</text>\n"
      "<text x=\"{3}\" y=\"{1}\" font-size=\"12\" text-anchor=\"end\">{4:.3f} s</text>\n"
      "<text x=\"{5}\" y=\"{6}\" font-size=\"12\" text-anchor=\"end\">{7}</text>\n"
      "<text x=\"{5}\" y=\"{8}\" font-size=\"12\" text-anchor=\"end\">0</text>\n",
      margin_left, base + 18, bins.lo, margin_left + plot_w, hi, margin_left - 6,
      margin_top + 12, top, base);
  return svg + "</svg>\n";
}

std::string class_bars_svg(const std::vector<class_bar>& bars) {
  constexpr int row_h = 24;
  constexpr int label_w = 160;
  constexpr int bar_max = 420;
  const int width = label_w + bar_max + 80;
  const int height = std::max<int>(1, static_cast<int>(bars.size())) * row_h + 8;
  std::string svg = fmt::format(
      "<svg class=\"plot\" id=\"class-bars\" "
      "width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" role=\"img\" "
      "aria-label=\"detections per class\">\n",
      width, height);
  if (bars.empty()) return svg + "<text x=\"4\" y=\"18\">no classes</text>\n</svg>\n";
  std::size_t top = 0;
  for (const auto& b : bars) top = std::max(top, b.count);
  for (std::size_t k = 0; k < bars.size(); ++k) {
    const auto& b = bars[k];
    const int y = 4 + static_cast<int>(k) * row_h;
    const double len = top == 0 ? 0.0
                                : static_cast<double>(bar_max) * static_cast<double>(b.count) /
                                      static_cast<double>(top);
    const std::string name = html_escape(b.name);
    svg += fmt::format(
        "<text x=\"{0}\" y=\"{1}\" font-size=\"13\" text-anchor=\"end\">{2}</text>\n"
        "<rect x=\"{3}\" y=\"{4}\" width=\"{5:.1f}\" height=\"{6}\" fill=\"{7}\" stroke=\"#333\" "
        "stroke-width=\"0.5\"><title>{2}: {8}</title></rect>\n"
        "<text x=\"{9:.1f}\" y=\"{1}\" font-size=\"13\">{8}</text>\n",
        label_w - 8, y + 16, name, label_w, y + 3, std::max(len, 1.0), row_h - 6, css_color(b.color),
        b.count, label_w + std::max(len, 1.0) + 6);
  }
  return svg + "</svg>\n";
}

}  // namespace odp
