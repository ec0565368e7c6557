/*
 * Averages each region's bins out of a score map chosen by bin position and output channel. The
 * arguments and the batch index of every region are checked first, and only then is the output
 * shaped and the work split by region. The worker reads the features and regions as shared input
 * and writes one block of the output per region, so the threads need no lock.
 */
#include "network/regions/psroi_pooling.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>

namespace odp {

void ps_roi_average_pool(const cv::Mat& features, const cv::Mat& rois, int output_dim, int group_size,
                         float spatial_scale, cv::Mat& out) {
  if (features.dims != 4 || features.type() != CV_32F || !features.isContinuous())
    throw std::invalid_argument("position-sensitive region pooling: the features must be continuous 4-D 32-bit floats");
  if (rois.dims != 2 || rois.cols != 5 || rois.type() != CV_32F || !rois.isContinuous())
    throw std::invalid_argument(
        "position-sensitive region pooling: the regions must be continuous rows of 5 32-bit floats");
  if (output_dim <= 0 || group_size <= 0)
    throw std::invalid_argument(fmt::format(
        "position-sensitive region pooling: output_dim {} and group_size {} must be positive", output_dim, group_size));
  const int N = features.size[0], C = features.size[1], H = features.size[2], W = features.size[3];
  const int G = group_size;
  // The product is formed in long long, so that a large group_size does not overflow int before
  // the comparison.
  if (static_cast<long long>(output_dim) * G * G != C)
    throw std::invalid_argument(fmt::format(
        "position-sensitive region pooling: the features have {} channels, not output_dim x group_size x "
        "group_size = {} x {} x {}",
        C, output_dim, G, G));
  const int R = rois.rows;
  for (int r = 0; r < R; ++r) {
    const float b = rois.at<float>(r, 0);
    // Written as a negated range test so that NaN is refused too. The floor test refuses
    // fractions, which makes the later cast to int exact.
    if (!(b >= 0 && b < N) || b != std::floor(b))
      throw std::invalid_argument(fmt::format(
          "position-sensitive region pooling: region {} has batch index {}, the features hold {}", r, b, N));
  }
  const int shape[] = {R, output_dim, G, G};
  out.create(4, shape, CV_32F);
  const float* in = features.ptr<float>();
  float* dst = out.ptr<float>();
  const std::size_t plane = static_cast<std::size_t>(H) * W;
  const auto pool = [&](const cv::Range& range) {
    for (int r = range.start; r < range.end; ++r) {
      const float* roi = rois.ptr<float>(r);
      const int n = static_cast<int>(roi[0]);
      // Corners to whole pixels (halves away from zero), the far one a
      // pixel further.
      const float x0 = std::round(roi[1]) * spatial_scale;
      const float y0 = std::round(roi[2]) * spatial_scale;
      const float x1 = (std::round(roi[3]) + 1.f) * spatial_scale;
      const float y1 = (std::round(roi[4]) + 1.f) * spatial_scale;
      // With corners 0 and 39, a scale of 1/16 and G = 2, x0 is 0 and x1 is 40/16 = 2.5, so a bin
      // is 1.25 wide. The bins cover columns 0 to 1 and 1 to 2: neighbours may share a column. The
      // 0.1 minimum keeps the width positive when the corners are reversed.
      const float bin_w = std::max(x1 - x0, 0.1f) / static_cast<float>(G);
      const float bin_h = std::max(y1 - y0, 0.1f) / static_cast<float>(G);
      for (int i = 0; i < G; ++i) {
        const int hs = std::clamp(static_cast<int>(std::floor(y0 + static_cast<float>(i) * bin_h)), 0, H);
        const int he = std::clamp(static_cast<int>(std::ceil(y0 + static_cast<float>(i + 1) * bin_h)), 0, H);
        for (int j = 0; j < G; ++j) {
          const int ws = std::clamp(static_cast<int>(std::floor(x0 + static_cast<float>(j) * bin_w)), 0, W);
          const int we = std::clamp(static_cast<int>(std::ceil(x0 + static_cast<float>(j + 1) * bin_w)), 0, W);
          const bool empty = he <= hs || we <= ws;
          // Zero for a bin that clipping left without cells; the empty flag keeps it from being
          // used as a divisor.
          const float area = static_cast<float>((he - hs) * (we - ws));
          for (int c = 0; c < output_dim; ++c) {
            // With G = 3, c = 2, i = 1 and j = 0 this reads channel (2 x 3 + 1) x 3 + 0 = 21.
            const int channel = (c * G + i) * G + j;
            const float* map = in + (static_cast<std::size_t>(n) * C + channel) * plane;
            float sum = 0;
            if (!empty)
              for (int y = hs; y < he; ++y)
                for (int x = ws; x < we; ++x) sum += map[static_cast<std::size_t>(y) * W + x];
            dst[((static_cast<std::size_t>(r) * output_dim + c) * G + i) * G + j] = empty ? 0.f : sum / area;
          }
        }
      }
    }
  };
  cv::parallel_for_(cv::Range(0, R), pool);
}

}  // namespace odp
