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

// Confidence filter, box-size filter, border filter, merge, scale, region
// origin, output margin, renaming and the hook before_output_results, all
// through `detector` so that a derived detector's versions take effect. The two
// mark copies are taken (before the filters, before the merge) only when
// save_mark is "True". Adds the confidence filter's time to
// tm.filter_conf and measures tm.merge and tm.scale; `since_start` times
// the log lines.
det_dict run_postprocess_sequence(od_pred& detector, det_dict result_dets, const sequence_frame& frame,
                                  pred_timings& tm, mark_details& marks,
                                  const stopwatch& since_start);

}  // namespace odp
