#pragma once
// Transforms of a finished detection table: back to the input scale, an
// outward margin, and new class names. Each returns a new table without
// empty classes and leaves its input unchanged; classes and rows keep their
// order.
#include <od_pred/det.h>

namespace odp {

// Divides x1, x2 by `resize_scale_w` and y1, y2 by `resize_scale_h` and
// truncates each quotient toward zero (66.9 gives 66); the score is copied.
// Logs the result at debug level. Throws std::invalid_argument naming the
// factor when a factor is not a positive finite number.
det_dict scale_results(const det_dict& dets, double resize_scale_w, double resize_scale_h);

// Widens every box by `margin` on all four sides, clipped to 0 and to
// `w_inp` / `h_inp` themselves; values are not rounded. Logs the result at
// debug level.
det_dict add_bbox_out_margin(const det_dict& dets, double margin, int h_inp, int w_inp);

// Stores each class's rows under its new name from `rename_dict`, or under
// its own name when it has none. Rows that land on a name already holding
// rows are stacked after those rows, so no rows are lost. Logs the result at
// debug level.
det_dict rename_results(const det_dict& dets, const class_rename_map& rename_dict);

}  // namespace odp
