#pragma once
// Companion cal_iou: overlap of two detection rows.
#include <od_pred/det.h>

namespace odp {

// Intersection over union of the boxes held in the first four values
// (x1, y1, x2, y2) of each row, in continuous coordinates (width = x2 - x1,
// no extra pixel). 0 when the boxes do not overlap or the union is empty.
double cal_iou(const det& det1, const det& det2);

// The intersection of two such boxes and each one's area: what cal_iou and
// cal_ios divide. `inter` is 0 when the boxes do not overlap.
struct box_overlap {
  double inter = 0.0, area1 = 0.0, area2 = 0.0;
};
box_overlap overlap_of(const det& det1, const det& det2);

}  // namespace odp
