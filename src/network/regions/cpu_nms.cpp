#include "network/regions/cpu_nms.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

namespace odp {

namespace {

// Kept boxes are compared in blocks of this many, without a branch inside a
// block, so that the compiler can run a block in vector registers; the walk
// leaves a candidate at the first block holding an overlap above the
// threshold.
constexpr int block = 8;

// The kept boxes as columns, padded to whole blocks.
struct kept_columns {
  std::vector<float> x1, y1, x2, y2, area;
  int count = 0;

  explicit kept_columns(int capacity) {
    const std::size_t padded = static_cast<std::size_t>((capacity + block - 1) / block * block);
    for (auto* c : {&x1, &y1, &x2, &y2, &area}) c->assign(padded, 0.0f);
  }
  void add(float bx1, float by1, float bx2, float by2, float barea) {
    const auto k = static_cast<std::size_t>(count++);
    x1[k] = bx1;
    y1[k] = by1;
    x2[k] = bx2;
    y2[k] = by2;
    area[k] = barea;
  }
};

// True when the box overlaps one of the kept boxes by more than `t`. The
// overlap is computed exactly as a kept box i against a later box j would
// be: inter / (area_i + area_j - inter), widths counting whole pixels.
bool overlaps_kept(const kept_columns& kept, float bx1, float by1, float bx2, float by2,
                   float barea, float t) {
  const float* kx1 = kept.x1.data();
  const float* ky1 = kept.y1.data();
  const float* kx2 = kept.x2.data();
  const float* ky2 = kept.y2.data();
  const float* ka = kept.area.data();
  for (int b = 0; b < kept.count; b += block) {
    const int valid = kept.count - b;
    int hit = 0;
    for (int k = 0; k < block; ++k) {
      const int i = b + k;
      const float w = std::max(0.0f, std::min(kx2[i], bx2) - std::max(kx1[i], bx1) + 1.0f);
      const float h = std::max(0.0f, std::min(ky2[i], by2) - std::max(ky1[i], by1) + 1.0f);
      const float inter = w * h;
      const float ovr = inter / (ka[i] + barea - inter);
      // Padding past the kept count never counts, whatever it computes.
      hit |= static_cast<int>(ovr > t) & static_cast<int>(k < valid);
    }
    if (hit) return true;
  }
  return false;
}

}  // namespace

std::vector<int> nms_in_order(const float* boxes, int n, float thresh, int max_keep) {
  std::vector<int> keep;
  if (n <= 0) return keep;
  const int cap = max_keep > 0 ? std::min(max_keep, n) : n;
  keep.reserve(static_cast<std::size_t>(cap));
  kept_columns kept(cap);
  for (int i = 0; i < n && static_cast<int>(keep.size()) < cap; ++i) {
    const float* r = boxes + 4 * static_cast<std::size_t>(i);
    const float area = (r[2] - r[0] + 1.0f) * (r[3] - r[1] + 1.0f);
    if (overlaps_kept(kept, r[0], r[1], r[2], r[3], area, thresh)) continue;
    kept.add(r[0], r[1], r[2], r[3], area);
    keep.push_back(i);
  }
  return keep;
}

std::vector<int> cpu_nms(const cv::Mat& dets, double thresh, int max_keep) {
  if (dets.empty()) return {};
  if (dets.type() != CV_32FC1 || dets.dims != 2 || dets.cols < 5)
    throw std::invalid_argument(fmt::format(
        "cpu_nms: dets must be an N x 5 matrix of 32-bit floats, got {} x {} of type {}",
        dets.rows, dets.cols, cv::typeToString(dets.type())));
  const int n = dets.rows;
  std::vector<float> rank(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rank[static_cast<std::size_t>(i)] = score_rank(dets.ptr<float>(i)[4]);
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  // Descending rank, equal ranks by row: the order of a stable sort.
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    const float ra = rank[static_cast<std::size_t>(a)], rb = rank[static_cast<std::size_t>(b)];
    return ra > rb || (ra == rb && a < b);
  });
  std::vector<float> boxes(4 * static_cast<std::size_t>(n));
  for (int oi = 0; oi < n; ++oi) {
    const float* r = dets.ptr<float>(order[static_cast<std::size_t>(oi)]);
    std::copy(r, r + 4, boxes.begin() + 4 * static_cast<std::ptrdiff_t>(oi));
  }
  std::vector<int> keep = nms_in_order(boxes.data(), n, static_cast<float>(thresh), max_keep);
  for (int& k : keep) k = order[static_cast<std::size_t>(k)];
  return keep;
}

}  // namespace odp
