#pragma once
// Companion cal_iou: overlap of two detection rows.
#include <od_pred/det.h>

namespace odp {

// Intersection over union of the boxes held in the first four values
// (x1, y1, x2, y2) of each row, in continuous coordinates (width = x2 - x1,
// no extra pixel). 0 when the boxes do not overlap or the union is empty.
double cal_iou(const det& det1, const det& det2);

}  // namespace odp
