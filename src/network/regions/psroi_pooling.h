#pragma once
// Position-sensitive region average pooling (the PSROIPooling layer of
// R-FCN-style networks), on plain (N x C x H x W) features.
#include <opencv2/core.hpp>

namespace odp {

// Pools every region of `rois` (R x 5 CV_32F: batch index, x1, y1, x2, y2
// in input pixels) over `features` (4-D CV_32F, continuous, of
// output_dim x group_size x group_size channels) into `out` (R x output_dim
// x group_size x group_size; reallocated only when not of that shape). The
// region's corners are rounded to whole pixels (halves away from zero),
// its far corner taken one pixel further, both scaled by `spatial_scale`;
// the region, at least 0.1 cells high and wide, is cut into group_size x
// group_size bins (floor of
// the start, ceiling of the end, clipped to the map). Output channel c at
// bin (i, j) is the average of input channel (c x group_size + i) x
// group_size + j over the bin, 0 for an empty bin. Regions are split over
// OpenCV's threads. Throws std::invalid_argument naming the fault for a
// batch index outside the features, a channel count other than output_dim x
// group_size², or inputs of other shapes.
void ps_roi_average_pool(const cv::Mat& features, const cv::Mat& rois, int output_dim, int group_size,
                         float spatial_scale, cv::Mat& out);

}  // namespace odp
