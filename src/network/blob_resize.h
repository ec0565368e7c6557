#pragma once
// The network input made in one pass: bilinear resize of an 8-bit BGR image
// straight into the three float planes of a blob, pixel means subtracted.
#include <array>

#include <opencv2/core.hpp>

#include <od_pred/image.h>

namespace odp {

// A 1 x 3 x H' x W' CV_32F blob of `im` (CV_8UC3) scaled by `scale`, with
// H' = round(H * scale), W' = round(W * scale) and `means` (B, G, R)
// subtracted from each plane. The interpolation is OpenCV's INTER_LINEAR in
// floating point (pixel centres aligned, edges clamped), computed from the
// 8-bit pixels without a full-size float copy; rows are spread over
// OpenCV's worker threads, and on processors with AVX2 both passes run
// eight values at a time, bit for bit the values of the plain loops. Throws std::invalid_argument for another image
// type, a scale that is not positive, or an empty result.
cv::Mat resize_to_blob(const image& im, double scale, const std::array<float, 3>& means);

}  // namespace odp
