// Truncation of box coordinates to whole pixels.
#include "outputs/drawing/whole_pixel.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace odp {

bbox_i whole_bbox(const det& row, const std::string& class_name) {
  bbox_i out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double v = row[i];
    // Tested before the cast, because converting NaN or a value outside int's range is undefined.
    // NaN compares false with the limit, so it needs the isfinite test.
    if (!std::isfinite(v) || std::fabs(v) > max_pixel_magnitude)
      throw std::invalid_argument(fmt::format(
          "class {}: box coordinate {} is not a pixel value (row {}, {}, {}, {}, {})", class_name,
          v, row[X1], row[Y1], row[X2], row[Y2], row[SCORE]));
    out[i] = static_cast<int>(std::trunc(v));
  }
  return out;
}

}  // namespace odp
