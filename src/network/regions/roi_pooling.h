#pragma once
// Region max pooling as Caffe's ROIPooling layer defines it, on plain
// (N x C x H x W) or channels-last (N x H x W x C) features.
#include <opencv2/core.hpp>

namespace odp {

// The order of the features' axes.
enum class feature_layout {
  nchw,  // N x C x H x W: a map per channel
  nhwc,  // N x H x W x C: the channels of a cell side by side
};

// Pools every region of `rois` (R x 5 CV_32F: batch index, x1, y1, x2, y2
// in input pixels) over `features` (4-D CV_32F, continuous, axes in the
// order `layout` says) into `out` (R x C x pooled_h x pooled_w in either
// layout; reallocated only when not of that shape): the region's corners
// scaled by `spatial_scale` and rounded, at least one cell high and wide,
// cut into pooled_h x pooled_w bins (floor of the start, ceiling of the end,
// clipped to the map); the maximum of each bin, 0 for an empty one. The two
// layouts give the same values, bit for bit. Regions are split over
// OpenCV's threads. Throws std::invalid_argument naming the fault for a
// batch index outside the features or inputs of other shapes.
void roi_max_pool(const cv::Mat& features, feature_layout layout, const cv::Mat& rois, int pooled_h,
                  int pooled_w, float spatial_scale, cv::Mat& out);

}  // namespace odp
