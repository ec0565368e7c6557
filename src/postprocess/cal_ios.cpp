// Overlap over the smaller box, the measure of --merge_metric ios.
#include <od_pred/merge_tiles.h>

#include <algorithm>
#include <stdexcept>

namespace odp {

double cal_ios(const det& det1, const det& det2) {
  auto area = [](const det& d) {
    return std::max(0.0, static_cast<double>(d[X2]) - d[X1]) *
           std::max(0.0, static_cast<double>(d[Y2]) - d[Y1]);
  };
  const double iw = std::min<double>(det1[X2], det2[X2]) - std::max<double>(det1[X1], det2[X1]);
  const double ih = std::min<double>(det1[Y2], det2[Y2]) - std::max<double>(det1[Y1], det2[Y1]);
  if (iw <= 0.0 || ih <= 0.0) return 0.0;
  const double smaller = std::min(area(det1), area(det2));
  if (smaller <= 0.0) return 0.0;
  return std::min(1.0, iw * ih / smaller);
}

tile_overlap tile_overlap_named(const std::string& name) {
  if (name == "iou") return tile_overlap::iou;
  if (name == "ios") return tile_overlap::ios;
  throw std::invalid_argument("unknown overlap measure '" + name + "' (iou or ios)");
}

}  // namespace odp
