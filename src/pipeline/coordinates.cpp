// Region of interest and the way back to input-image coordinates.
#include "pipeline/coordinates.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace odp {
namespace {

// The negated comparison also rejects NaN, which a test for scale <= 0 would let through.
void check_factors(double scale_w, double scale_h) {
  if (!(scale_w > 0) || !(scale_h > 0))
    throw std::invalid_argument(
        fmt::format("resize factors must be positive, got scale_w={} scale_h={}", scale_w, scale_h));
}

// Truncation comes before the offset is added, so it is toward the region's origin. With v = -15,
// scale 2 and offset 100 the result is -7 + 100 = 93, where truncating the sum 92.5 would give 92.
double back(double v, double scale, int offset) { return std::trunc(v / scale) + offset; }

// Tile coordinates come from image sizes, but a tiny factor could still
// push them past the int range; saturate instead of overflowing.
int back_whole(int v, double scale, int offset) {
  // The sum is formed as a double and clamped before the cast, because casting a double outside
  // the int range is undefined.
  const double d = back(v, scale, offset);
  return static_cast<int>(std::clamp(d, static_cast<double>(std::numeric_limits<int>::min()),
                                     static_cast<double>(std::numeric_limits<int>::max())));
}

}  // namespace

cv::Rect region_of_interest(const options_record& args, int h, int w) {
  const auto x1 = args.whole("roi_x1");
  const auto y1 = args.whole("roi_y1");
  const auto x2 = args.whole("roi_x2");
  const auto y2 = args.whole("roi_y2");
  // A negative corner, or a right or bottom edge not beyond its opposite, selects the whole image
  // instead of raising an error.
  if (!(x1 >= 0 && y1 >= 0 && x2 > x1 && y2 > y1)) return {0, 0, w, h};
  // Clipping is done in 64 bits, so an oversized option value is cut to the image before it is
  // narrowed to int. In an image 640 wide, 600 to 800 becomes 600 to 640, a width of 40.
  const auto cx1 = std::min<std::int64_t>(x1, w), cy1 = std::min<std::int64_t>(y1, h);
  const auto cx2 = std::min<std::int64_t>(x2, w), cy2 = std::min<std::int64_t>(y2, h);
  // A region wholly beyond the image collapses when clipped: 700 to 900 in a width of 640 gives
  // 640 for both edges.
  if (cx2 <= cx1 || cy2 <= cy1)
    throw std::invalid_argument(fmt::format(
        "region of interest roi_x1={} roi_y1={} roi_x2={} roi_y2={} lies outside the image "
        "({} x {})",
        x1, y1, x2, y2, w, h));
  return {static_cast<int>(cx1), static_cast<int>(cy1), static_cast<int>(cx2 - cx1),
          static_cast<int>(cy2 - cy1)};
}

// The origin is in input-image pixels, so it is added after the resize is undone: x = 320 at a
// factor of 0.5 with origin 100 gives 740. Scores pass through unchanged.
det_dict to_input_coordinates(const det_dict& dets, double scale_w, double scale_h,
                              cv::Point origin) {
  check_factors(scale_w, scale_h);
  det_dict out;
  for (const auto& [name, rows] : dets) {
    det_rows mapped;
    mapped.reserve(rows.size());
    for (const det& r : rows)
      mapped.push_back({static_cast<float>(back(r[X1], scale_w, origin.x)),
                        static_cast<float>(back(r[Y1], scale_h, origin.y)),
                        static_cast<float>(back(r[X2], scale_w, origin.x)),
                        static_cast<float>(back(r[Y2], scale_h, origin.y)), r[SCORE]});
    // A class without rows still gets its entry, so the result has the same class names as the
    // input.
    out.emplace(name, std::move(mapped));
  }
  return out;
}

// This follows the same mapping as the detection overload, but the results are ints and therefore
// go through the saturating back_whole.
tile_locs to_input_coordinates(const tile_locs& locs, double scale_w, double scale_h,
                               cv::Point origin) {
  check_factors(scale_w, scale_h);
  tile_locs out;
  out.reserve(locs.size());
  for (const tile_loc& l : locs)
    out.push_back({back_whole(l[0], scale_w, origin.x), back_whole(l[1], scale_h, origin.y),
                   back_whole(l[2], scale_w, origin.x), back_whole(l[3], scale_h, origin.y)});
  return out;
}

}  // namespace odp
