#pragma once
// The test-time detection path: one image through a detection network.
#include <od_pred/im_detect_result.h>
#include <od_pred/image.h>
#include "network/caffe_net.h"

namespace odp {

// The scale for an image of this size: TEST_SCALES over the shorter side,
// unless the longer side would then round to more than TEST_MAX_SIZE, in
// which case TEST_MAX_SIZE over the longer side.
double image_scale(int height, int width);

// The network input for an 8-bit three-channel BGR image: the pixel means
// subtracted, scaled by `scale` (bilinear), as a 1 x 3 x H x W CV_32F blob.
cv::Mat image_blob(const image& im, double scale);

// Applies per-class deltas to boxes: `boxes` R x 4 (x1, y1, x2, y2),
// `deltas` R x 4K (dx, dy, dw, dh per class), widths and heights counted as
// x2 - x1 + 1; returns R x 4K boxes. CV_32F throughout.
cv::Mat bbox_transform_inv(const cv::Mat& boxes, const cv::Mat& deltas);

// The R x 4K boxes of every class: bbox_pred's own box per class when it
// has 4 x K columns; otherwise its class-agnostic box (the last four of 8
// columns, background first as R-FCN writes them, or the only four) applied
// once and given to every class. Throws std::invalid_argument naming both
// counts for any other column count.
cv::Mat boxes_per_class(const cv::Mat& boxes, const cv::Mat& bbox_pred, int num_classes);

// Clips R x 4K boxes in place to 0..width-1 and 0..height-1.
void clip_boxes(cv::Mat& boxes, int height, int width);

// One image (8-bit, three channels, BGR) through `net`: means subtracted,
// scaled, forward with im_info = [H, W, scale]; the proposals divided by the
// scale and refined per class by bbox_pred, clipped to `im`. Only the real
// proposals are returned (R of them). Throws std::invalid_argument for an
// image of another kind.
im_detect_result im_detect(caffe::Net& net, const image& im);

}  // namespace odp
