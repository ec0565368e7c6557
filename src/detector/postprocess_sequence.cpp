/*
 * Carries one image's detection table through the detector's steps, each result replacing the
 * table that the next step reads. The filters and the merge see resized-region rows; scaling and
 * the origin shift then bring them to the input image. Timings and mark copies go into the
 * caller's objects, and the finished table is returned.
 */
#include "detector/postprocess_sequence.h"

#include <utility>

#include <od_pred/od_pred.h>

#include "common/timed_stage.h"
#include "pipeline/coordinates.h"

namespace odp {

det_dict run_postprocess_sequence(od_pred& detector, det_dict result_dets, const sequence_frame& frame,
                                  pred_timings& tm, mark_details& marks,
                                  const stopwatch& since_start) {
  const bool save_mark = detector._args.switch_on("save_mark");
  if (save_mark) marks.mark_dets_all = result_dets;

  result_dets = timed_stage("filter_conf", tm.filter_conf, since_start,
                            [&] { return detector.filter_confidence(result_dets); });

  result_dets = detector.filter_bbox_size(result_dets);
  result_dets = detector.filter_bbox_location(result_dets, frame.h_resize, frame.w_resize);

  // The mark copy is made inside the timed callable, so with save_mark on its cost counts as merge
  // time.
  result_dets = timed_stage("tm_merge", tm.merge, since_start, [&] {
    if (save_mark) marks.mark_dets_merge = result_dets;
    return detector.merge_results(result_dets);
  });

  result_dets = timed_stage("tm_scale", tm.scale, since_start, [&] {
    if (frame.resize_scale_w != 1.0 || frame.resize_scale_h != 1.0)
      return detector.scale_results(result_dets, frame.resize_scale_w, frame.resize_scale_h);
    // The table is captured by reference, so a plain return would copy it; the assignment outside
    // refills the moved-from table.
    return std::move(result_dets);
  });

  // Rows are at input scale here but still relative to the region of
  // interest: move them to the input image, which every output draws on.
  if (frame.roi_origin != cv::Point(0, 0))
    result_dets = to_input_coordinates(result_dets, 1.0, 1.0, frame.roi_origin);

  // This step is given the input image's sizes, so it must follow the shift to input coordinates.
  if (detector._args.number("bbox_out_margin") > 0)
    result_dets = detector.add_bbox_out_margin(result_dets, frame.h_inp, frame.w_inp);
  result_dets = detector.rename_results(result_dets);
  detector.before_output_results(result_dets);
  return result_dets;
}

}  // namespace odp
