#include "network/regions/cpu_nms.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

#include "network/processor_avx2.h"

namespace odp {

namespace {

// Kept boxes are compared in blocks of this many, without a branch inside a
// block, so that the compiler can run a block in vector registers; the walk
// leaves a candidate at the first block holding an overlap above the
// threshold.
constexpr int block = 8;

// True when the box overlaps one of the `count` kept boxes by more than `t`.
// The overlap is computed exactly as a kept box i against a later box j
// would be: inter / (area_i + area_j - inter), widths counting whole pixels.
__attribute__((always_inline)) inline bool overlaps_kept_in(const float* kx1, const float* ky1,
                                                            const float* kx2, const float* ky2,
                                                            const float* ka, int count, float bx1, float by1,
                                                            float bx2, float by2, float barea, float t) {
  for (int b = 0; b < count; b += block) {
    const int valid = count - b;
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

#if defined(__x86_64__)
// The same in 256-bit registers, a block in one (the same operations, none
// fused, so the same overlaps).
__attribute__((target("avx2"))) bool overlaps_kept_avx2(const float* kx1, const float* ky1, const float* kx2,
                                                       const float* ky2, const float* ka, int count, float bx1,
                                                       float by1, float bx2, float by2, float barea, float t) {
  return overlaps_kept_in(kx1, ky1, kx2, ky2, ka, count, bx1, by1, bx2, by2, barea, t);
}
#endif

bool overlaps_kept(const float* kx1, const float* ky1, const float* kx2, const float* ky2, const float* ka,
                   int count, float bx1, float by1, float bx2, float by2, float barea, float t) {
#if defined(__x86_64__)
  if (processor_has_avx2()) return overlaps_kept_avx2(kx1, ky1, kx2, ky2, ka, count, bx1, by1, bx2, by2, barea, t);
#endif
  return overlaps_kept_in(kx1, ky1, kx2, ky2, ka, count, bx1, by1, bx2, by2, barea, t);
}

}  // namespace

ordered_suppression::ordered_suppression(float thresh, int max_keep)
    : thresh_(thresh), cap_(std::max(0, max_keep)) {
  if (cap_ > 0) grow_to(cap_);
}

void ordered_suppression::grow_to(int boxes) {
  // Whole blocks, the padding zero, so that the last block is always read
  // in full.
  const std::size_t padded = static_cast<std::size_t>((boxes + block - 1) / block * block);
  for (auto* c : {&x1_, &y1_, &x2_, &y2_, &area_}) c->resize(padded, 0.0f);
}

bool ordered_suppression::offer(const float* box) {
  if (full()) return false;
  const float area = (box[2] - box[0] + 1.0f) * (box[3] - box[1] + 1.0f);
  if (overlaps_kept(x1_.data(), y1_.data(), x2_.data(), y2_.data(), area_.data(), count_, box[0],
                    box[1], box[2], box[3], area, thresh_))
    return false;
  const auto k = static_cast<std::size_t>(count_);
  if (k == x1_.size()) grow_to(2 * count_ + block);
  x1_[k] = box[0];
  y1_[k] = box[1];
  x2_[k] = box[2];
  y2_[k] = box[3];
  area_[k] = area;
  ++count_;
  return true;
}

std::vector<int> nms_in_order(const float* boxes, int n, float thresh, int max_keep) {
  std::vector<int> keep;
  if (n <= 0) return keep;
  const int cap = max_keep > 0 ? std::min(max_keep, n) : n;
  ordered_suppression kept(thresh, cap);
  keep.reserve(static_cast<std::size_t>(cap));
  for (int i = 0; i < n && !kept.full(); ++i)
    if (kept.offer(boxes + 4 * static_cast<std::size_t>(i))) keep.push_back(i);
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
