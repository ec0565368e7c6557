#pragma once
// The inputs of the forward passes pred_img makes for one image: the same
// region, resize and tiles, each tile's blob made as im_detect makes it.
#include <vector>

#include <opencv2/core.hpp>

#include <od_pred/od_pred.h>

namespace odp::bench {

struct tile_input {
  cv::Mat blob;
  float info[3];        // height, width, scale
  double blob_seconds;  // making the blob (scale, means, resize, planes)
};

// By the detector's options (region, resize, splits).
std::vector<tile_input> tile_inputs(od_pred& det, const image& im);

}  // namespace odp::bench
