#pragma once
// Images are decoded 8-bit OpenCV matrices: rows x columns x channels,
// colour channels in blue, green, red order.
#include <array>

#include <opencv2/core.hpp>

namespace odp {

using image = cv::Mat;

// A drawing colour: blue, green, red, each 0..255.
using bgr_color = std::array<int, 3>;

}  // namespace odp
