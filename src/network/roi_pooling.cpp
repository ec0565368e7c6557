/*
 * Takes the maximum of each bin of each region, channel by channel, from features laid out as one
 * map per channel. Shapes and batch indices are checked before the output is created, so the
 * parallel part can index without further tests. Each region then gets its own cell range and bin
 * size, and its results go to a block of the output that no other region touches.
 */
#include "network/roi_pooling.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>

namespace odp {

void roi_max_pool(const cv::Mat& features, const cv::Mat& rois, int pooled_h, int pooled_w,
                  float spatial_scale, cv::Mat& out) {
  if (features.dims != 4 || features.type() != CV_32F || !features.isContinuous())
    throw std::invalid_argument("region pooling: the features must be continuous 4-D 32-bit floats");
  if (rois.dims != 2 || rois.cols != 5 || rois.type() != CV_32F || !rois.isContinuous())
    throw std::invalid_argument("region pooling: the regions must be continuous rows of 5 32-bit floats");
  if (pooled_h <= 0 || pooled_w <= 0)
    throw std::invalid_argument(fmt::format("region pooling: pooled size {} x {} is not positive", pooled_h, pooled_w));
  const int N = features.size[0], C = features.size[1], H = features.size[2], W = features.size[3];
  const int R = rois.rows;
  for (int r = 0; r < R; ++r) {
    const float b = rois.at<float>(r, 0);
    // NaN fails the negated range test and a fraction fails the floor test, so the cast of the
    // index to int below loses nothing.
    if (!(b >= 0 && b < N) || b != std::floor(b))
      throw std::invalid_argument(fmt::format("region pooling: region {} has batch index {}, the features hold {}", r, b, N));
  }
  const int shape[] = {R, C, pooled_h, pooled_w};
  out.create(4, shape, CV_32F);
  const float* in = features.ptr<float>();
  float* dst = out.ptr<float>();
  const std::size_t plane = static_cast<std::size_t>(H) * W;
  const auto pool = [&](const cv::Range& range) {
    for (int r = range.start; r < range.end; ++r) {
      const float* roi = rois.ptr<float>(r);
      const int n = static_cast<int>(roi[0]);
      // Scaled first and rounded afterwards: 24 at a scale of 1/16 is 1.5 and becomes cell 2.
      const int x0 = static_cast<int>(std::round(roi[1] * spatial_scale));
      const int y0 = static_cast<int>(std::round(roi[2] * spatial_scale));
      const int x1 = static_cast<int>(std::round(roi[3] * spatial_scale));
      const int y1 = static_cast<int>(std::round(roi[4] * spatial_scale));
      // Both end cells belong to the region, hence the + 1; reversed corners still give one cell.
      // For y0 = 2, y1 = 6 and pooled_h = 2 the 5 cells make bins of 2.5, so the rows are 2 to 4
      // and 4 to 6, with row 4 in both.
      const float bin_h = static_cast<float>(std::max(y1 - y0 + 1, 1)) / pooled_h;
      const float bin_w = static_cast<float>(std::max(x1 - x0 + 1, 1)) / pooled_w;
      for (int c = 0; c < C; ++c) {
        const float* map = in + (static_cast<std::size_t>(n) * C + c) * plane;
        float* o = dst + ((static_cast<std::size_t>(r) * C + c) * pooled_h) * pooled_w;
        for (int ph = 0; ph < pooled_h; ++ph) {
          const int hs = std::clamp(static_cast<int>(std::floor(ph * bin_h)) + y0, 0, H);
          const int he = std::clamp(static_cast<int>(std::ceil((ph + 1) * bin_h)) + y0, 0, H);
          for (int pw = 0; pw < pooled_w; ++pw) {
            const int ws = std::clamp(static_cast<int>(std::floor(pw * bin_w)) + x0, 0, W);
            const int we = std::clamp(static_cast<int>(std::ceil((pw + 1) * bin_w)) + x0, 0, W);
            float m = 0;
            if (he > hs && we > ws) {
              // Starting from the lowest float lets a bin of negative values keep its true
              // maximum; starting from 0 would hide it.
              m = -FLT_MAX;
              for (int y = hs; y < he; ++y)
                for (int x = ws; x < we; ++x) m = std::max(m, map[static_cast<std::size_t>(y) * W + x]);
            }
            o[ph * pooled_w + pw] = m;
          }
        }
      }
    }
  };
  cv::parallel_for_(cv::Range(0, R), pool);
}

}  // namespace odp
