/*
 * Fuses same-class boxes across tiles by wrapping the base detector's steps, each of which still
 * does its own work first or last. Within one prediction, the row counts noted after each tile's
 * filtering become tile tags on the gathered table, and the merge step uses those tags to pair
 * rows. Counts and tags are members shared between these calls, so the steps must run in that
 * order, for one image at a time.
 */
#include "tile_merge_detector.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include <od_pred/log.h>

namespace odp::host {

tile_merge_detector::tile_merge_detector(std::shared_ptr<const model_config> config,
                                         std::optional<std::vector<std::string>> args,
                                         double iou_min, tile_overlap metric)
    : od_pred(std::move(config), std::move(args)), iou_min_(iou_min), metric_(metric) {
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
  if (!(iou_min > 0 && iou_min <= 1))
    throw std::invalid_argument(
        fmt::format("tile merging: the IoU {} is not above 0 and at most 1", iou_min));
}

result_settings tile_merge_detector::get_result_settings() {
  auto out = od_pred::get_result_settings();
  out.emplace_back("merge tiles", fmt::format("{}", iou_min_));
  out.emplace_back("merge metric", metric_ == tile_overlap::ios ? "ios" : "iou");
  return out;
}

pred_result tile_merge_detector::pred_img(const image& im_inp) {
  // Cleared before as well as after: an exception from the base call skips the later clearing, and
  // leftover counts would shift the tags of the next image.
  tile_counts_.clear();
  tagged_.clear();
  pred_result r = od_pred::pred_img(im_inp);
  tile_counts_.clear();
  tagged_.clear();
  return r;
}

det_dict tile_merge_detector::filter_result(const cv::Mat& cnn_scores, const cv::Mat& cnn_boxes) {
  det_dict out = od_pred::filter_result(cnn_scores, cnn_boxes);
  auto& counts = tile_counts_.emplace_back();
  for (const auto& [name, rows] : out) counts[name] = rows.size();
  return out;
}

det_dict tile_merge_detector::filter_confidence(const det_dict& dets) {
  // Tagging comes before the base filter because the counts add up only for the table that still
  // has its rows.
  tagged_ = tag_tiles(dets, tile_counts_);
  return od_pred::filter_confidence(dets);
}

det_dict tile_merge_detector::merge_results(const det_dict& dets) {
  det_dict in = od_pred::merge_results(dets);
  if (tile_counts_.size() < 2) return in;
  // merge_det fuses above its threshold; the largest number below iou_min
  // makes it fuse at iou_min and above.
  const double thresh = std::nextafter(iou_min_, -std::numeric_limits<double>::infinity());
  // With ios the pair is judged here and fused by merge_det at a threshold
  // every pair passes (an IoU is never below 0).
  const tile_pair_merge merge = [this, thresh](const det& a, const det& b) {
    if (metric_ == tile_overlap::iou) return merge_det(a, b, "MAX", thresh);
    // The bound is inclusive: with a minimum of 0.5, a pair at 0.5 fuses and one at 0.49 comes
    // back as two boxes.
    if (cal_ios(a, b) < iou_min_) return det_pair{a, b};
    return merge_det(a, b, "MAX", -1.0);
  };
  det_dict out;
  for (auto& [name, rows] : tiles_of_rows(in, tagged_)) {
    // Taken before the rows are moved from on the next line.
    const std::size_t before = rows.size();
    std::vector<tiled_row> fused = merge_across_tiles(std::move(rows), merge);
    if (fused.size() != before)
      log::debug("merge_tiles: {} {} -> {} boxes", name, before, fused.size());
    det_rows& kept = out[name];
    for (const tiled_row& r : fused) kept.push_back(r.row);
  }
  return out;
}

}  // namespace odp::host
