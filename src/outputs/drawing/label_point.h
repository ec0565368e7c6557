#pragma once
// Where the label of a box goes: the bottom-left point of its text.
#include <opencv2/core/types.hpp>

#include <od_pred/det.h>

namespace odp {

// 20 pixels above the box's top edge, starting at its left edge; when that
// baseline would lie above row 20, 60 pixels below the bottom edge instead.
// The point is not clipped to the image. Throws std::invalid_argument naming
// the box when the point does not fit in whole pixel values.
cv::Point label_text_loc(const bbox_i& bbox);

}  // namespace odp
