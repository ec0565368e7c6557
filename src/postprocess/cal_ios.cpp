// Overlap over the smaller box, the measure of --merge_metric ios.
#include <od_pred/merge_tiles.h>

#include <algorithm>
#include <stdexcept>

#include "postprocess/cal_iou.h"

namespace odp {

// A 10 x 10 box inside a 20 x 20 one gives 100 / 100 = 1, where cal_iou gives 100 / 400 = 0.25.
double cal_ios(const det& det1, const det& det2) {
  const box_overlap o = overlap_of(det1, det2);
  if (o.inter <= 0.0) return 0.0;
  const double smaller = std::min(o.area1, o.area2);
  if (smaller <= 0.0) return 0.0;
  return std::min(1.0, o.inter / smaller);
}

// The match is exact and case-sensitive: "IOU" or an empty name throws.
tile_overlap tile_overlap_named(const std::string& name) {
  if (name == "iou") return tile_overlap::iou;
  if (name == "ios") return tile_overlap::ios;
  throw std::invalid_argument("unknown overlap measure '" + name + "' (iou or ios)");
}

}  // namespace odp
