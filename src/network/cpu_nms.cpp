/*
 * Greedy suppression of overlapping boxes: rows are visited from the highest rank down, and each
 * kept box removes the later ones that overlap it too much. The result holds row indexes into dets
 * in that order, not sorted by row.
 */
#include "network/cpu_nms.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

namespace odp {

std::vector<int> cpu_nms(const cv::Mat& dets, double thresh, int max_keep) {
  if (dets.empty()) return {};
  if (dets.type() != CV_32FC1 || dets.dims != 2 || dets.cols < 5)
    throw std::invalid_argument(fmt::format(
        "cpu_nms: dets must be an N x 5 matrix of 32-bit floats, got {} x {} of type {}",
        dets.rows, dets.cols, cv::typeToString(dets.type())));
  const int n = dets.rows;
  std::vector<float> x1(n), y1(n), x2(n), y2(n), area(n), score(n);
  for (int i = 0; i < n; ++i) {
    const float* r = dets.ptr<float>(i);
    x1[i] = r[0];
    y1[i] = r[1];
    x2[i] = r[2];
    y2[i] = r[3];
    score[i] = score_rank(r[4]);
    // Corners are inclusive pixels, hence the 1: a box from 0 to 9 is 10 wide.
    area[i] = (x2[i] - x1[i] + 1.0f) * (y2[i] - y1[i] + 1.0f);
  }
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Stable, so boxes of equal rank keep their row order and the result is repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return score[a] > score[b]; });

  std::vector<char> suppressed(n, 0);
  std::vector<int> keep;
  const float t = static_cast<float>(thresh);
  for (int oi = 0; oi < n; ++oi) {
    const int i = order[oi];
    if (suppressed[i]) continue;
    keep.push_back(i);
    // Zero or a negative max_keep means no limit.
    if (max_keep > 0 && static_cast<int>(keep.size()) >= max_keep) break;
    const float ix1 = x1[i], iy1 = y1[i], ix2 = x2[i], iy2 = y2[i], iarea = area[i];
    for (int oj = oi + 1; oj < n; ++oj) {
      const int j = order[oj];
      if (suppressed[j]) continue;
      const float w = std::max(0.0f, std::min(ix2, x2[j]) - std::max(ix1, x1[j]) + 1.0f);
      const float h = std::max(0.0f, std::min(iy2, y2[j]) - std::max(iy1, y1[j]) + 1.0f);
      const float inter = w * h;
      const float ovr = inter / (iarea + area[j] - inter);
      // Strictly above: an overlap equal to the threshold survives. Two 10 x 10 boxes shifted by 5
      // give 50 / (100 + 100 - 50), about 0.33.
      if (ovr > t) suppressed[j] = 1;
    }
  }
  return keep;
}

}  // namespace odp
