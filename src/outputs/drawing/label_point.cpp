// Position of a box's label text.
#include "outputs/drawing/label_point.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace odp {

cv::Point label_text_loc(const bbox_i& bbox) {
  constexpr std::int64_t margin = 20;
  const std::int64_t x = bbox[0];
  // 64-bit arithmetic keeps the offsets from overflowing int before the range check below.
  std::int64_t y = std::int64_t{bbox[1]} - margin;
  // A top edge at 40 gives 20 and stays above the box; one at 39 gives 19, so the label moves
  // below the bottom edge.
  if (y < margin) y = std::int64_t{bbox[3]} + 3 * margin;
  if (y > std::numeric_limits<int>::max() || y < std::numeric_limits<int>::min())
    throw std::invalid_argument(fmt::format(
        "label point of box ({}, {}, {}, {}) lies beyond whole pixel values", bbox[0], bbox[1],
        bbox[2], bbox[3]));
  return {static_cast<int>(x), static_cast<int>(y)};
}

}  // namespace odp
