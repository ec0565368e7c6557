/*
 * Takes the gathered rows of all tiles from the resized image to the final table in input
 * coordinates. The order of steps follows the coordinate system: filters and merging work at
 * resized scale, then rows are scaled, shifted by the region's origin, and only then widened
 * against the input size. The table is replaced at each step, while timings and optional snapshots
 * go to the caller's tm and marks.
 */
#include "pipeline/postprocess_sequence.h"

#include "common/log.h"
#include "detector/od_pred.h"
#include "pipeline/coordinates.h"

namespace odp {

det_dict run_postprocess_sequence(od_pred& det, det_dict result_dets, const sequence_frame& frame,
                                  pred_timings& tm, mark_details& marks,
                                  const stopwatch& since_start) {
  const bool save_mark = det._args.switch_on("save_mark");
  // Copied before the confidence filter, so this snapshot still holds the rows that later steps
  // drop.
  if (save_mark) marks.mark_dets_all = result_dets;

  stopwatch filter_clock;
  result_dets = det.filter_confidence(result_dets);
  const double tm_filter = filter_clock.seconds();
  // Added rather than assigned, because predict_image has already summed the per-tile filter time
  // here.
  tm.filter_conf += tm_filter;
  log::debug("filter_conf={:.3f}, tm_total={:.3f}", tm_filter, since_start.seconds());

  result_dets = det.filter_bbox_size(result_dets);
  // Must precede scaling: the borders passed are those of the resized image.
  result_dets = det.filter_bbox_location(result_dets, frame.h_resize, frame.w_resize);

  stopwatch merge_clock;
  if (save_mark) marks.mark_dets_merge = result_dets;
  result_dets = det.merge_results(result_dets);
  tm.merge = merge_clock.seconds();
  log::debug("tm_merge={:.3f}, tm_total={:.3f}", tm.merge, since_start.seconds());

  stopwatch scale_clock;
  if (frame.resize_scale_w != 1.0 || frame.resize_scale_h != 1.0)
    result_dets = det.scale_results(result_dets, frame.resize_scale_w, frame.resize_scale_h);
  tm.scale = scale_clock.seconds();
  log::debug("tm_scale={:.3f}, tm_total={:.3f}", tm.scale, since_start.seconds());

  // Rows are now at input scale but still relative to the region of
  // interest: move them to the input image, which every output draws on.
  if (frame.roi_origin != cv::Point(0, 0))
    result_dets = to_input_coordinates(result_dets, 1.0, 1.0, frame.roi_origin);

  if (det._args.number("bbox_out_margin") > 0)
    result_dets = det.add_bbox_out_margin(result_dets, frame.h_inp, frame.w_inp);
  result_dets = det.rename_results(result_dets);
  det.before_output_results(result_dets);
  return result_dets;
}

}  // namespace odp
