#pragma once
// Decoding of one tile's raw network output into a detection table.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <od_pred/det.h>

namespace odp {

using class_name_lookup = std::function<std::optional<std::string>(std::int64_t)>;

// For every class index of `class_idxes`, in the order given: the class's
// rows (columns 4k..4k+3 of `cnn_boxes` and column k of `cnn_scores`, region
// order), suppressed with cpu_nms at `nms_thresh`, then the rows whose
// score is >= `conf_thresh`, in the order the suppression returned them.
// A class is stored under `class_name(k)` only when a row is left. Logs
// "-------------- filter_result --------------" and one line per class at
// debug level; with no region at all the line shows max conf 0. Without
// debug logging the suppression runs on the rows at or above `conf_thresh`
// only, which keeps the same rows (the others come after them in its
// order); the line's counts need it over every row.
// Throws std::out_of_range naming the class and K when an index is outside
// the score columns, std::invalid_argument for inconsistent arrays.
det_dict filter_result(const cv::Mat& cnn_scores, const cv::Mat& cnn_boxes,
                       const std::vector<std::int64_t>& class_idxes,
                       const class_name_lookup& class_name, double nms_thresh,
                       double conf_thresh);

}  // namespace odp
