// Detector operations on detection tables: filters, merging and transforms.
// Each body opens with the operation's two debug lines, reads the options or
// hooks it needs through the object and hands plain values to the free
// functions of postprocess/.
#include <od_pred/log.h>
#include <od_pred/od_pred.h>
#include "postprocess/filters.h"
#include "postprocess/merge.h"
#include "postprocess/stage_log.h"
#include "postprocess/transforms.h"

namespace odp {

// ---- filters

det_dict od_pred::filter_confidence(const det_dict& dets) {
  log_stage_start("filter_confidence", dets);
  return odp::filter_confidence(dets, _model_confidence, _args.number("conf_thresh"));
}

det_dict od_pred::filter_bbox_size(const det_dict& dets) {
  log_stage_start("filter_bbox_size", dets);
  return odp::filter_bbox_size(dets, get_bbox_size_min_ratio());
}

// Height comes before width here and in add_bbox_out_margin, while scale_results takes the width
// factor first. Both arguments of a pair have the same type, so a swapped call still compiles.
det_dict od_pred::filter_bbox_location(const det_dict& dets, int h_resize, int w_resize) {
  log_stage_start("filter_bbox_location", dets);
  return odp::filter_bbox_location(dets, get_bbox_to_border_min(), h_resize, w_resize);
}

// Asked anew on each filter_bbox_size call, so an override may answer differently from one call to
// the next.
double od_pred::get_bbox_size_min_ratio() { return -1; }

double od_pred::get_bbox_to_border_min() { return -1; }

// ---- merging

det_dict od_pred::merge_results(const det_dict& dets) { return dets; }

// The work goes down through callbacks: the free function hands lists of rows to
// _do_merge_same_class_dets, whose own callback hands pairs to merge_det. Both callbacks go
// through the object, so overriding merge_det alone changes pair merging here and in
// merge_diff_class_dets alike.
det_dict od_pred::merge_same_class_dets(const det_dict& dets, double iou_thresh) {
  log_stage_start("merge_same_class_dets", dets);
  return odp::merge_same_class_dets(dets, [this, iou_thresh](const det_rows& rows) {
    // out_conf is fixed to MAX on this path, while merge_diff_class_dets takes it from its caller.
    return _do_merge_same_class_dets(rows, "MAX", iou_thresh);
  });
}

det_rows_pair od_pred::merge_diff_class_dets(const det_rows& dets_1, const det_rows& dets_2,
                                             const std::string& out_conf, double iou_thresh) {
  // The callback captures out_conf by reference, so it may be used only until this call returns
  // and must not be stored.
  return odp::merge_diff_class_dets(
      dets_1, dets_2, [this, &out_conf, iou_thresh](const det_rows& d1, const det_rows& d2) {
        return _do_merge_diff_class_dets(d1, d2, out_conf, iou_thresh);
      });
}

det_pair od_pred::merge_det(const det& det1, const det& det2, const std::string& out_conf,
                            double iou_thresh) {
  // The odp:: qualifier is essential: inside the class the bare name finds this member, which
  // takes the same arguments and would call itself without end.
  return odp::merge_det(det1, det2, out_conf, iou_thresh);
}

det_rows od_pred::_do_merge_same_class_dets(const det_rows& dets, const std::string& out_conf,
                                            double iou_thresh) {
  return odp::_do_merge_same_class_dets(
      dets, [this, &out_conf, iou_thresh](const det& a, const det& b) {
        return merge_det(a, b, out_conf, iou_thresh);
      });
}

det_rows_pair od_pred::_do_merge_diff_class_dets(const det_rows& dets1, const det_rows& dets2,
                                                 const std::string& out_conf,
                                                 double iou_thresh) {
  return odp::_do_merge_diff_class_dets(
      dets1, dets2, [this, &out_conf, iou_thresh](const det& a, const det& b) {
        return merge_det(a, b, out_conf, iou_thresh);
      });
}

// ---- transforms

det_dict od_pred::scale_results(const det_dict& dets, double resize_scale_w,
                                double resize_scale_h) {
  log_stage_start("scale_results", dets);
  return odp::scale_results(dets, resize_scale_w, resize_scale_h);
}

det_dict od_pred::add_bbox_out_margin(const det_dict& dets, int h_inp, int w_inp) {
  log_stage_start("add bbox out margin", dets);
  return odp::add_bbox_out_margin(dets, _args.number("bbox_out_margin"), h_inp, w_inp);
}

det_dict od_pred::rename_results(const det_dict& dets) {
  log_stage_start("rename_results", dets);
  // The same hook feeds save_pred_img and save_mark_img, so an override changes both the renamed
  // table and the drawing style of the images.
  return odp::rename_results(dets, get_rename_classes());
}

class_rename_map od_pred::get_rename_classes() { return {}; }

}  // namespace odp
