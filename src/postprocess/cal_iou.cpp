/*
 * Measures how far two boxes overlap, with the intersection and areas computed once for both
 * ratios built on them.
 */
#include "postprocess/cal_iou.h"

#include <algorithm>

namespace odp {

// Without overlap the areas stay 0 too, so callers must test inter before dividing.
box_overlap overlap_of(const det& det1, const det& det2) {
  auto area = [](const det& d) {
    return std::max(0.0, static_cast<double>(d[X2]) - d[X1]) *
           std::max(0.0, static_cast<double>(d[Y2]) - d[Y1]);
  };
  box_overlap o;
  const double iw = std::min<double>(det1[X2], det2[X2]) - std::max<double>(det1[X1], det2[X1]);
  const double ih = std::min<double>(det1[Y2], det2[Y2]) - std::max<double>(det1[Y1], det2[Y1]);
  if (iw <= 0.0 || ih <= 0.0) return o;
  o.inter = iw * ih;
  o.area1 = area(det1);
  o.area2 = area(det2);
  return o;
}

// Boxes (0, 0, 10, 10) and (5, 0, 15, 10) give 50 / (100 + 100 - 50), about 0.33.
double cal_iou(const det& det1, const det& det2) {
  const box_overlap o = overlap_of(det1, det2);
  if (o.inter <= 0.0) return 0.0;
  const double uni = o.area1 + o.area2 - o.inter;
  if (uni <= 0.0) return 0.0;
  return o.inter / uni;
}

}  // namespace odp
