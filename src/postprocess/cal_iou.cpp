/*
 * Divides the shared area of two boxes by their joint area, in double; boxes 0,0,10,10 and
 * 5,0,15,10 give 50 / 150.
 */
#include "postprocess/cal_iou.h"

#include <algorithm>

namespace odp {

double cal_iou(const det& det1, const det& det2) {
  auto area = [](const det& d) {
    return std::max(0.0, static_cast<double>(d[X2]) - d[X1]) *
           std::max(0.0, static_cast<double>(d[Y2]) - d[Y1]);
  };
  const double iw = std::min<double>(det1[X2], det2[X2]) - std::max<double>(det1[X1], det2[X1]);
  const double ih = std::min<double>(det1[Y2], det2[Y2]) - std::max<double>(det1[Y1], det2[Y1]);
  // Tested per axis, as two negative extents would multiply to a positive area.
  if (iw <= 0.0 || ih <= 0.0) return 0.0;
  const double inter = iw * ih;
  const double uni = area(det1) + area(det2) - inter;
  if (uni <= 0.0) return 0.0;
  return inter / uni;
}

}  // namespace odp
