#pragma once
// The command-line tool's detector for --merge_tiles: after tiling, boxes of
// one class that different tiles found and that overlap by at least the
// given threshold are fused by the detector's own merge_det (the larger
// score, the box holding both: the rule of merge_same_class_dets). The
// overlap is the IoU (tile_overlap::iou, as merge_det measures it) or the
// intersection over the smaller box (tile_overlap::ios, cal_ios), which
// joins the part of an object one tile cut off to the whole box. The library's
// merge_results stays the neutral hook; this class is the tool's own use of
// it.
//
// Which tile a row came from is noted per image: filter_result is called
// once per tile in tile order and the tiles' rows are gathered class by
// class in that order, so the counts per tile tag the gathered table that
// filter_confidence receives; the filters keep rows unchanged, so
// merge_results finds each row's tile by its values. One image at a time
// per detector (the worker pool gives every worker a detector of its own).
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <od_pred/od_pred.h>
#include <od_pred/merge_tiles.h>

namespace odp::host {

class tile_merge_detector : public od_pred {
 public:
  // `iou_min`: the least overlap that fuses, above 0 and at most 1,
  // measured by `metric`.
  tile_merge_detector(std::shared_ptr<const model_config> config,
                      std::optional<std::vector<std::string>> args, double iou_min,
                      tile_overlap metric = tile_overlap::iou);

  pred_result pred_img(const image& im_inp) override;
  det_dict filter_result(const cv::Mat& cnn_scores, const cv::Mat& cnn_boxes) override;
  det_dict filter_confidence(const det_dict& dets) override;
  det_dict merge_results(const det_dict& dets) override;
  // "merge tiles" (the least overlap) and "merge metric" (iou or ios).
  result_settings get_result_settings() override;

  double iou_min() const { return iou_min_; }
  tile_overlap metric() const { return metric_; }

 private:
  double iou_min_;
  tile_overlap metric_;
  std::vector<std::map<std::string, std::size_t>> tile_counts_;  // of the current image
  tiled_table tagged_;
};

}  // namespace odp::host
