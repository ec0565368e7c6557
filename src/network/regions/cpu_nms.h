#pragma once
// Greedy non-maximum suppression on the processor.
#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

namespace odp {

// The key by which scores are ranked: a score that is not a number ranks
// below every number, so a network that yields NaN keeps a valid order.
inline float score_rank(float score) {
  return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
}

// `dets`: N rows of x1, y1, x2, y2, score (CV_32F, N x 5 or more columns;
// columns past the fifth are ignored). Rows are visited by descending score
// (equal scores: lower row first; NaN scores last); a row is kept unless its overlap with an
// already kept row is greater than `thresh`. Areas and intersections count
// whole pixels (width = x2 - x1 + 1). Returns the kept row indexes in the
// order they were kept. `max_keep` > 0 stops after that many rows.
// Throws std::invalid_argument for a matrix of another type or shape.
std::vector<int> cpu_nms(const cv::Mat& dets, double thresh, int max_keep = 0);

// The suppression itself, on boxes already in visiting order: `boxes` holds
// `n` rows of x1, y1, x2, y2 one after the other. Row i is kept unless its
// overlap (as in cpu_nms) with a row kept before it is greater than
// `thresh`; each row is compared only with the kept rows, and the walk stops
// once `max_keep` (> 0) rows are kept. Returns the kept positions, ascending.
std::vector<int> nms_in_order(const float* boxes, int n, float thresh, int max_keep = 0);

// The same suppression fed one box at a time, for a caller that finds its
// boxes in visiting order as it goes: a box offered is kept unless its
// overlap with a kept box is greater than `thresh`, and once `max_keep`
// (> 0; 0 for no limit) boxes are kept every further offer is refused.
class ordered_suppression {
 public:
  ordered_suppression(float thresh, int max_keep);
  // `box`: x1, y1, x2, y2. True when it is kept.
  bool offer(const float* box);
  bool full() const { return cap_ > 0 && count_ >= cap_; }
  int kept() const { return count_; }

 private:
  void grow_to(int boxes);

  float thresh_;
  int cap_, count_ = 0;
  // The kept boxes as columns, padded with zeros to whole blocks.
  std::vector<float> x1_, y1_, x2_, y2_, area_;
};

}  // namespace odp
