#pragma once
// Filters that drop rows from a detection table: per-class confidence, box
// side ratio and distance to the image border. Each returns a new table
// without empty classes and leaves its input unchanged; classes and rows
// keep their order.
#include <od_pred/det.h>
#include <od_pred/class_maps.h>

namespace odp {

// Per class with rows: a class threshold at or below `conf_thresh` passes
// the rows on unchanged ("##### <class>: ignore filter by conf <c> <= <t>");
// otherwise only rows scoring at least the class threshold stay ("#####
// <class>: filter by conf <c>", the rows, ">>>>>", the kept rows, "<<<<<
// <change in count>"). Scores are compared in their own single precision,
// so a score equal to the threshold stays. Throws std::out_of_range naming
// a class with rows that has no threshold in `model_confidence`.
det_dict filter_confidence(const det_dict& dets, const class_confidence_map& model_confidence,
                           double conf_thresh);

// Keeps the rows whose side ratio is at least `min_ratio`. A negative
// `min_ratio` switches the filter off: the table comes back as it is.
det_dict filter_bbox_size(const det_dict& dets, double min_ratio);

// Keeps the rows lying at least `min_border` pixels inside every edge of a
// w_resize x h_resize image (touching that limit is allowed), then logs
// ">>>>>" and the result. A negative `min_border` switches the filter off:
// the table comes back as it is and nothing is logged.
det_dict filter_bbox_location(const det_dict& dets, double min_border, int h_resize,
                              int w_resize);

}  // namespace odp
