#pragma once
// The raw network output of one image, as im_detect gives it.
#include <opencv2/core/mat.hpp>

namespace odp {

// R regions, K score columns (one per class index, background included).
struct im_detect_result {
  cv::Mat scores;  // R x K, CV_32F: column k = probability of class index k
  cv::Mat boxes;   // R x 4K, CV_32F: columns 4k..4k+3 = x1, y1, x2, y2 of class k
};

}  // namespace odp
