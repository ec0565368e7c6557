#pragma once
// The fixed order in which the gathered table of one image is finished.
#include <opencv2/core/types.hpp>

#include <od_pred/det.h>
#include <od_pred/pred_result.h>
#include "common/stopwatch.h"

namespace odp {

class od_pred;

// Sizes and factors of the running prediction that the sequence needs.
struct sequence_frame {
  int h_inp = 0, w_inp = 0;        // input image, as read before the first hook
  int h_resize = 0, w_resize = 0;  // the image the tiles were cut from
  double resize_scale_w = 1.0, resize_scale_h = 1.0;
  cv::Point roi_origin;            // top-left of the region of interest in the input
};

// The post-processing sequence of pred_img (the one place its order is
// given), each step called through `detector` so that a derived detector's
// versions take effect:
//   1. filter_confidence (each class's own threshold)
//   2. filter_bbox_size
//   3. filter_bbox_location (against the resized image)
//   4. merge_results
//   5. scale_results, only when a resize factor is not 1
//   6. the region of interest's origin added back, only when it is not (0, 0)
//   7. add_bbox_out_margin, only when bbox_out_margin > 0
//   8. rename_results
//   9. the hook before_output_results
// When save_mark is "True" the two mark copies are taken, in resized-region
// coordinates: mark_dets_all before step 1, mark_dets_merge before step 4.
// Adds the confidence filter's time to tm.filter_conf and measures tm.merge
// and tm.scale; `since_start` times the log lines.
det_dict run_postprocess_sequence(od_pred& detector, det_dict result_dets, const sequence_frame& frame,
                                  pred_timings& tm, mark_details& marks,
                                  const stopwatch& since_start);

}  // namespace odp
