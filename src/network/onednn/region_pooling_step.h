#pragma once
// The region pooling of the heads on plain layout, as our own code:
// ROIPooling (max) by roi_max_pool, PSROIPooling by ps_roi_average_pool.
#include <vector>

#include <opencv2/core.hpp>

#include "network/onednn/parsed_layer.h"
#include "network/regions/roi_pooling.h"

namespace odp::onednn {

// Whether our own code pools the regions of `l` (a region pooling layer).
bool pools_regions_itself(const parsed_layer& l);

// The shape `l` pools `regions` rows of features with `channels` channels
// into: R x C x pooled_h x pooled_w, or R x output_dim x group_size x
// group_size.
std::vector<int> pooled_shape(const parsed_layer& l, int regions, int channels);

// Pools `rois` (R x 5) over `features` (4-D, N x C x H x W, or for
// ROIPooling also N x H x W x C with `layout` nhwc) into `out`, which keeps
// its memory when it has the pooled shape already. Throws
// std::runtime_error naming the layer for inputs it cannot pool.
void pool_regions(const parsed_layer& l, const cv::Mat& features, feature_layout layout, const cv::Mat& rois,
                  cv::Mat& out);

}  // namespace odp::onednn
