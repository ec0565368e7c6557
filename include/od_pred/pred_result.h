#pragma once
// What one image prediction hands back: the table (absent on failure), the
// eight stage timings and the five details the mark image needs.
#include <optional>

#include <od_pred/det.h>
#include <od_pred/tile_locs.h>

namespace odp {

// Wall-clock seconds of each stage of one prediction.
struct pred_timings {
  double total = 0;        // the whole call
  double init = 0;         // network start
  double resize = 0;
  double split = 0;        // tiling
  double detect = 0;       // network runs, summed over tiles
  double filter_conf = 0;  // decoding over tiles plus the confidence filter
  double merge = 0;
  double scale = 0;
};

struct mark_details {
  det_dict mark_dets_all;    // assembled table before any filter
  det_dict mark_dets_merge;  // table after the filters, before the merge
  std::optional<tile_locs> split_locs;
  double resize_scale_w = 1.0;
  double resize_scale_h = 1.0;
};

// What a mark image draws: one mark table, the tiles and the two resize
// factors, in that order.
struct mark_group {
  det_dict dets;
  std::optional<tile_locs> split_locs;
  double resize_scale_w = 1.0;
  double resize_scale_h = 1.0;
};

struct pred_result {
  std::optional<det_dict> dets;  // absent: the prediction failed
  pred_timings tm;
  mark_details marks;
};

}  // namespace odp
