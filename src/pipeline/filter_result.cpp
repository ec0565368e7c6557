/*
 * Turns one tile's network output into rows grouped by class name. Once the array shapes are
 * checked, each requested class gathers its boxes and scores in a shared five-column matrix, runs
 * cpu_nms on the filled part and keeps the survivors that reach the threshold. The debug log level
 * decides whether that matrix holds every region or just those at the threshold, so its row
 * numbers are not always region numbers.
 */
#include "pipeline/filter_result.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include <od_pred/log.h>
#include "network/regions/cpu_nms.h"

namespace odp {
namespace {

// The ptr<float> reads below need 32-bit floats. A matrix that already has them comes back sharing
// its data, so the result must not be written to.
cv::Mat as_float(const cv::Mat& m) {
  if (m.type() == CV_32FC1) return m;
  cv::Mat out;
  m.convertTo(out, CV_32F);
  return out;
}

// The rows whose score in column `c` of `scores` is >= `thresh` (never a
// NaN), ascending, into `picked`; their count.
int rows_at_or_above(const cv::Mat& scores, int c, float thresh, std::vector<int>& picked) {
  picked.clear();
  for (int r = 0; r < scores.rows; ++r)
    if (scores.ptr<float>(r)[c] >= thresh) picked.push_back(r);
  return static_cast<int>(picked.size());
}

}  // namespace

det_dict filter_result(const cv::Mat& cnn_scores, const cv::Mat& cnn_boxes,
                       const std::vector<std::int64_t>& class_idxes,
                       const class_name_lookup& class_name, double nms_thresh,
                       double conf_thresh) {
  log::debug("-------------- filter_result --------------");
  if (cnn_scores.dims > 2 || cnn_boxes.dims > 2 || cnn_scores.channels() != 1 ||
      cnn_boxes.channels() != 1)
    throw std::invalid_argument("filter_result: scores and boxes must be two-dimensional arrays");
  const int regions = cnn_scores.rows;
  const int classes = cnn_scores.cols;
  if (cnn_boxes.rows != regions || (regions > 0 && cnn_boxes.cols != 4 * classes))
    throw std::invalid_argument(fmt::format(
        "filter_result: boxes must be {} x {} for scores of {} x {}, got {} x {}", regions,
        4 * classes, regions, classes, cnn_boxes.rows, cnn_boxes.cols));
  const cv::Mat scores = as_float(cnn_scores);
  const cv::Mat boxes = as_float(cnn_boxes);

  det_dict table;
  const std::size_t count = class_idxes.size();
  // Reused for each class: rows past the current rows_in may still hold an earlier class's values,
  // hence the rowRange given to cpu_nms.
  cv::Mat dets(regions, 5, CV_32F);
  // Rows below conf_thresh come after every row at or above it in the
  // suppression's order, so they never suppress one of those: the rows
  // kept are the same when the suppression sees only the rows at or above
  // the threshold. Only the debug line's counts need the suppression over
  // every row.
  const bool counted = log::enabled(log::level::debug);
  std::vector<int> picked;
  for (std::size_t pos = 0; pos < count; ++pos) {
    const std::int64_t idx = class_idxes[pos];
    // Looked up before the range check so that the exception can name the class. A missing name is
    // an error only once a row is left to store.
    const std::optional<std::string> name = class_name(idx);
    const std::string label = name ? *name : fmt::format("{}", idx);
    if (idx < 0 || idx >= classes)
      throw std::out_of_range(fmt::format(
          "filter_result: class '{}' has index {}, but the network's cls_prob has only K = {} "
          "columns",
          label, idx, classes));

    int total = 0, left = 0;
    float max_conf = 0.0f;
    if (regions > 0) {
      const int c = static_cast<int>(idx);
      // Narrowed to the type of the scores: a score of 0.7f lies slightly below the double 0.7 and
      // would fail against it.
      const float thresh = static_cast<float>(conf_thresh);
      const int rows_in = counted ? regions : rows_at_or_above(scores, c, thresh, picked);
      if (counted) {
        // Class 2 takes box columns 8 to 11. Size and type match the target, so copyTo fills dets
        // in place.
        boxes.colRange(4 * c, 4 * c + 4).copyTo(dets.colRange(0, 4));
        scores.col(c).copyTo(dets.col(4));
      } else {
        for (int i = 0; i < rows_in; ++i) {
          const int r = picked[static_cast<std::size_t>(i)];
          const float* b = boxes.ptr<float>(r) + 4 * c;
          float* d = dets.ptr<float>(i);
          std::copy(b, b + 4, d);
          d[4] = scores.ptr<float>(r)[c];
        }
      }
      const std::vector<int> keep = cpu_nms(dets.rowRange(0, rows_in), nms_thresh);
      total = static_cast<int>(keep.size());
      det_rows rows;
      rows.reserve(keep.size());
      for (int k : keep) {
        const float* r = dets.ptr<float>(k);
        max_conf = std::max(max_conf, r[4]);
        if (r[4] >= thresh) rows.push_back({r[0], r[1], r[2], r[3], r[4]});
      }
      left = static_cast<int>(rows.size());
      if (!rows.empty()) {
        if (!name)
          throw std::logic_error(fmt::format("filter_result: class index {} has no name", idx));
        // Of two indexes that share a name, the later one with rows left replaces the earlier
        // one's rows.
        table[*name] = std::move(rows);
      }
    }
    log::debug("{} max conf {}, {}/{} >= base_conf {}", label, max_conf, left, total, conf_thresh);
  }
  return table;
}

}  // namespace odp
