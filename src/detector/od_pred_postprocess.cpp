// PENDING: temporary bodies until the postprocess operations are built.
#include <stdexcept>

#include "detector/od_pred.h"

namespace odp {

det_dict od_pred::filter_confidence(const det_dict& dets) {
  throw std::logic_error("filter_confidence is not built yet");
}

det_dict od_pred::filter_bbox_size(const det_dict& dets) {
  throw std::logic_error("filter_bbox_size is not built yet");
}

det_dict od_pred::filter_bbox_location(const det_dict& dets, int h_resize, int w_resize) {
  throw std::logic_error("filter_bbox_location is not built yet");
}

double od_pred::get_bbox_size_min_ratio() {
  throw std::logic_error("get_bbox_size_min_ratio is not built yet");
}

double od_pred::get_bbox_to_border_min() {
  throw std::logic_error("get_bbox_to_border_min is not built yet");
}

det_dict od_pred::merge_results(const det_dict& dets) {
  throw std::logic_error("merge_results is not built yet");
}

det_dict od_pred::merge_same_class_dets(const det_dict& dets, double iou_thresh) {
  throw std::logic_error("merge_same_class_dets is not built yet");
}

det_rows_pair od_pred::merge_diff_class_dets(const det_rows& dets_1, const det_rows& dets_2, const std::string& out_conf, double iou_thresh) {
  throw std::logic_error("merge_diff_class_dets is not built yet");
}

det_pair od_pred::merge_det(const det& det1, const det& det2, const std::string& out_conf, double iou_thresh) {
  throw std::logic_error("merge_det is not built yet");
}

det_rows od_pred::_do_merge_same_class_dets(const det_rows& dets, const std::string& out_conf, double iou_thresh) {
  throw std::logic_error("_do_merge_same_class_dets is not built yet");
}

det_rows_pair od_pred::_do_merge_diff_class_dets(const det_rows& dets1, const det_rows& dets2, const std::string& out_conf, double iou_thresh) {
  throw std::logic_error("_do_merge_diff_class_dets is not built yet");
}

det_dict od_pred::scale_results(const det_dict& dets, double resize_scale_w, double resize_scale_h) {
  throw std::logic_error("scale_results is not built yet");
}

det_dict od_pred::add_bbox_out_margin(const det_dict& dets, int h_inp, int w_inp) {
  throw std::logic_error("add_bbox_out_margin is not built yet");
}

det_dict od_pred::rename_results(const det_dict& dets) {
  throw std::logic_error("rename_results is not built yet");
}

class_rename_map od_pred::get_rename_classes() {
  throw std::logic_error("get_rename_classes is not built yet");
}

}  // namespace odp
