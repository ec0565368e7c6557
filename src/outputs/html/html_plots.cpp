// Inline SVG plots of the HTML report.
#include "outputs/html/html_plots.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "outputs/html/html_text.h"

namespace odp {

// Draws the report's plots as SVG strings, without shared state. time_histogram_svg groups the
// times with bin_times, scales its bars to the fullest bin, then takes tick positions from
// axis_ticks and their label precision from tick_decimals. class_bars_svg needs no bins and scales
// to the largest count, but places its ticks the same way. In bin_times, 10 times give
// ceil(sqrt(10)) = 4 bins; the largest time works out at index 4 and is pulled back to 3. Without
// times the counts stay empty, which the histogram takes as nothing to draw.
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

// Splits the range into `target` raw steps and rounds the raw step to 1, 2, 5 or 10 times its
// power of ten. For 0.03 to 0.47 and a target of 5 the raw step is 0.088, or 8.8 times 0.01, so
// the step becomes 0.1 and the ticks are 0.1, 0.2, 0.3 and 0.4. The negated comparison also
// catches NaN, and the early return keeps log10 from getting zero.
std::vector<double> axis_ticks(double lo, double hi, std::size_t target, bool whole) {
  if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return {lo};
  const double raw = (hi - lo) / static_cast<double>(std::max<std::size_t>(target, 1));
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  const double norm = raw / mag;
  double step = (norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10) * mag;
  // Small counts would give fractional steps: 0 to 1 with a target of 4 yields 0.2, which rounds
  // to 0 and is raised to 1, leaving the ticks 0 and 1.
  if (whole) step = std::max(1.0, std::round(step));
  std::vector<double> ticks;
  // Multiples counted from an integer, so that no error piles up.
  const auto first = static_cast<long long>(std::ceil(lo / step - 1e-9));
  // The slack of a billionth of a step keeps a tick that belongs exactly on `hi` when rounding
  // puts it a hair above; `first` has the same slack at the low end.
  for (long long k = first; static_cast<double>(k) * step <= hi + step * 1e-9; ++k)
    ticks.push_back(static_cast<double>(k) * step);
  return ticks;
}

// Expects ascending ticks, since the step is the difference of the first two and goes into a
// logarithm. A step of 0.2 gives 0.699, rounded up to 1 decimal; a step of 5 gives a negative
// value, which ends as 0.
int tick_decimals(const std::vector<double>& ticks) {
  if (ticks.size() < 2) return 3;  // one value: to the millisecond, as the report's times
  const double step = ticks[1] - ticks[0];
  // Without the small subtraction, a step of 0.1 that comes out slightly too small would round up
  // to 2 decimals.
  return std::max(0, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
}

namespace {

constexpr int plot_w = 640;
constexpr int plot_h = 180;
constexpr int margin_left = 48;
constexpr int margin_bottom = 40;
constexpr int margin_top = 14;
constexpr int tick_len = 5;

std::string tick_label(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

}  // namespace

std::string time_histogram_svg(const std::vector<double>& times) {
  const time_bins bins = bin_times(times);
  const int width = margin_left + plot_w + 24;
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
  // The early return above guarantees a bin here, and at least one time was counted, so top is 1
  // or more and can be divided by.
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
    // The half pixel on the left and the pixel taken off the width leave a gap between
    // neighbouring bars; the lower limit of 0.5 keeps the width positive.
    svg += fmt::format(
        "<rect class=\"bin\" data-count=\"{}\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" "
        "height=\"{:.1f}\" fill=\"#4a7bb7\"><title>{:.3f}-{:.3f} s: {} image{}</title></rect>\n",
        c, margin_left + bar_w * static_cast<double>(k) + 0.5, base - h, std::max(bar_w - 1.0, 0.5),
        h, from, from + bins.width, c, c == 1 ? "" : "s");
  }
  // Seconds below: all times equal put their one tick under the one bar.
  const double hi = bins.lo + bins.width * static_cast<double>(bins.counts.size());
  // With all times equal the bin width is 0, so hi equals bins.lo and a single tick comes back.
  const std::vector<double> xs = axis_ticks(bins.lo, hi);
  const int x_decimals = tick_decimals(xs);
  svg += "<g class=\"ticks x\">\n";
  for (const double t : xs) {
    // That single tick has no range to be scaled by, so it goes to the middle of the plot at x =
    // 368, where the division would otherwise be 0 / 0.
    const double x = hi > bins.lo ? margin_left + (t - bins.lo) / (hi - bins.lo) * plot_w
                                  : margin_left + plot_w / 2.0;
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#444\"/>"
        "<text x=\"{0:.1f}\" y=\"{3}\" font-size=\"11\" text-anchor=\"middle\">{4}</text>\n",
        x, base, base + tick_len, base + tick_len + 12, tick_label(t, x_decimals));
  }
  svg += fmt::format(
      "</g>\n<text x=\"{}\" y=\"{}\" font-size=\"12\" text-anchor=\"end\">prediction time (s)</text>\n",
      margin_left + plot_w, base + tick_len + 28);
  // Images to the left.
  const std::vector<double> ys = axis_ticks(0, static_cast<double>(top), 4, true);
  svg += "<g class=\"ticks y\">\n";
  for (const double c : ys) {
    // Uses the same scale as the bar heights, so ticks and bars line up: with top = 7 the ticks
    // are 0, 2, 4 and 6, and the tick for 2 is at 194 - 51.4 = 142.6.
    const double y = base - static_cast<double>(plot_h) * c / static_cast<double>(top);
    svg += fmt::format(
        "<line x1=\"{0}\" y1=\"{1:.1f}\" x2=\"{2}\" y2=\"{1:.1f}\" stroke=\"#444\"/>"
        "<text x=\"{3}\" y=\"{4:.1f}\" font-size=\"11\" text-anchor=\"end\">{5}</text>\n",
        margin_left - tick_len, y, margin_left, margin_left - tick_len - 3, y + 4,
        tick_label(c, 0));
  }
  svg += fmt::format("</g>\n<text x=\"{}\" y=\"{}\" font-size=\"12\">images</text>\n",
                     margin_left + 4, margin_top - 3);
  return svg + "</svg>\n";
}

std::string class_bars_svg(const std::vector<class_bar>& bars) {
  constexpr int row_h = 24;
  constexpr int label_w = 160;
  constexpr int bar_max = 420;
  constexpr int axis_h = 34;
  const int width = label_w + bar_max + 80;
  // An empty list still gets the height of one row, for its message. Three classes take 3 * 24 + 8
  // = 80 pixels, and the axis starts right below them.
  const int rows_h = std::max<int>(1, static_cast<int>(bars.size())) * row_h + 8;
  const int height = rows_h + axis_h;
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
    // The longest bar gets the full 420 pixels: counts of 10 and 4 give 420 and 168. If no class
    // has detections, top is 0 and the division must be avoided.
    const double len = top == 0 ? 0.0
                                : static_cast<double>(bar_max) * static_cast<double>(b.count) /
                                      static_cast<double>(top);
    const std::string name = html_escape(b.name);
    // A bar is at least 1 pixel long, so a class without detections still shows a mark, and its
    // count is placed after that drawn length.
    svg += fmt::format(
        "<text x=\"{0}\" y=\"{1}\" font-size=\"13\" text-anchor=\"end\">{2}</text>\n"
        "<rect x=\"{3}\" y=\"{4}\" width=\"{5:.1f}\" height=\"{6}\" fill=\"{7}\" stroke=\"#333\" "
        "stroke-width=\"0.5\"><title>{2}: {8}</title></rect>\n"
        "<text x=\"{9:.1f}\" y=\"{1}\" font-size=\"13\">{8}</text>\n",
        label_w - 8, y + 16, name, label_w, y + 3, std::max(len, 1.0), row_h - 6, css_color(b.color),
        b.count, label_w + std::max(len, 1.0) + 6);
  }
  // The detections axis below the bars.
  const int base = rows_h;
  svg += fmt::format(
      "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"#444\"/>\n<g class=\"ticks x\">\n",
      label_w, base, label_w + bar_max);
  for (const double c : axis_ticks(0, static_cast<double>(top), 5, true)) {
    // With top at 0 axis_ticks returns just 0, which belongs at the left end of the axis.
    const double x = top == 0 ? label_w : label_w + bar_max * c / static_cast<double>(top);
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#444\"/>"
        "<text x=\"{0:.1f}\" y=\"{3}\" font-size=\"11\" text-anchor=\"middle\">{4}</text>\n",
        x, base, base + tick_len, base + tick_len + 12, tick_label(c, 0));
  }
  svg += fmt::format("</g>\n<text x=\"{}\" y=\"{}\" font-size=\"12\" text-anchor=\"end\">detections</text>\n",
                     label_w + bar_max, base + tick_len + 27);
  return svg + "</svg>\n";
}

}  // namespace odp
