/*
 * Checks greedy non-maximum suppression, which takes an N x 5 float array of box corners and
 * scores and returns the kept row indexes by descending score. Small hand-made cases fix the rules
 * for ties, NaN scores, the threshold and the one-pixel box convention. Larger generated sets are
 * then run through both cpu_nms and a plain reference scan, whose results must be equal, order
 * included. The generators use fixed seeds, so a failing case can be repeated. A last test covers
 * the cap on kept rows and the refusal of arrays of another shape or type.
 */
#include "network/regions/cpu_nms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "case_name.h"

namespace odp {
namespace {

using testing_support::case_name;

// Each row is x1, y1, x2, y2, score, with both corners inside the box.
cv::Mat rows(std::initializer_list<std::array<float, 5>> r) {
  cv::Mat m(static_cast<int>(r.size()), 5, CV_32F);
  int i = 0;
  for (const auto& row : r) std::copy(row.begin(), row.end(), m.ptr<float>(i++));
  return m;
}

// keep holds row indexes into dets in the order they are kept, so a right set in the wrong order
// fails.
struct nms_case {
  std::string what;
  cv::Mat dets;
  double thresh;
  std::vector<int> keep;
};
void PrintTo(const nms_case& c, std::ostream* os) { *os << c.what; }

class CpuNms : public ::testing::TestWithParam<nms_case> {};

TEST_P(CpuNms, KeepsTheRightRowsInOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(cpu_nms(c.dets, c.thresh), c.keep);
}

// Boxes (0,0,9,9) and (5,0,14,9) with +1 areas: 100 each, intersection
// 5 x 10 = 50, overlap 50 / 150 = 1/3.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuNms,
    ::testing::Values(
        nms_case{"descending score order", rows({{0, 0, 9, 9, 0.2f}, {50, 50, 60, 60, 0.9f}, {100, 0, 110, 9, 0.5f}}), 0.3, {1, 2, 0}},
        nms_case{"overlap above threshold suppresses", rows({{0, 0, 9, 9, 0.9f}, {5, 0, 14, 9, 0.8f}}), 0.3, {0}},
        nms_case{"overlap equal to threshold keeps", rows({{0, 0, 9, 9, 0.9f}, {0, 0, 9, 4, 0.8f}}), 0.5, {0, 1}},
        nms_case{"overlap below threshold keeps", rows({{0, 0, 9, 9, 0.9f}, {5, 0, 14, 9, 0.8f}}), 0.34, {0, 1}},
        nms_case{"plus one pixel convention", rows({{0, 0, 9, 9, 0.9f}, {9, 0, 18, 9, 0.8f}}), 0.0, {0}},
        nms_case{"ties keep the lower row first", rows({{0, 0, 9, 9, 0.5f}, {0, 0, 9, 9, 0.5f}, {40, 40, 49, 49, 0.5f}}), 0.5, {0, 2}},
        nms_case{"suppressed rows do not suppress", rows({{0, 0, 9, 9, 0.9f}, {5, 0, 14, 9, 0.8f}, {10, 0, 19, 9, 0.7f}}), 0.3, {0, 2}},
        nms_case{"threshold one keeps duplicates", rows({{0, 0, 9, 9, 0.1f}, {0, 0, 9, 9, 0.3f}}), 1.0, {1, 0}},
        nms_case{"not-a-number scores rank last", rows({{0, 0, 9, 9, std::nanf("")}, {40, 0, 49, 9, 0.1f}, {80, 0, 89, 9, std::nanf("")}}), 0.3, {1, 0, 2}},
        nms_case{"no rows", cv::Mat(0, 5, CV_32F), 0.3, {}}),
    case_name{});

// The plain greedy scan, written out as directly as possible: visit the rows
// by descending score (ties by row, NaN last), keep a row that no kept row
// overlaps by more than the threshold, and after keeping it mark every later
// row it overlaps by more than the threshold; stop at the cap.
std::vector<int> reference_scan(const cv::Mat& d, double thresh, int max_keep) {
  const int n = d.rows;
  // NaN compares false with everything, which would break the strict weak ordering the sort
  // requires. Ranked as minus infinity, such rows come last and tie with each other.
  const auto rank = [&](int i) {
    const float s = d.at<float>(i, 4);
    return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s;
  };
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  // Stability is what puts the lower row first among equal scores, since order starts out
  // ascending.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return rank(a) > rank(b); });
  // Intersection over union with inclusive corners. For (0,0,9,9) and (9,0,18,9) the shared column
  // gives w = 1 and h = 10, so 10 / (100 + 100 - 10), about 0.053, which is enough to suppress at
  // threshold 0.
  const auto overlap = [&](int i, int j) {
    const float* a = d.ptr<float>(i);
    const float* b = d.ptr<float>(j);
    const float area_a = (a[2] - a[0] + 1.0f) * (a[3] - a[1] + 1.0f);
    const float area_b = (b[2] - b[0] + 1.0f) * (b[3] - b[1] + 1.0f);
    // Without the clamp, boxes apart in both directions would have two negative sides, whose
    // product would look like a real intersection.
    const float w = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0]) + 1.0f);
    const float h = std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]) + 1.0f);
    return w * h / (area_a + area_b - w * h);
  };
  std::vector<bool> gone(static_cast<std::size_t>(n), false);
  std::vector<int> keep;
  for (int oi = 0; oi < n; ++oi) {
    const int i = order[static_cast<std::size_t>(oi)];
    // A suppressed row is skipped before it can mark others. With boxes at x = 0, 5 and 10 and
    // threshold 0.3, the first removes the second, and the third stays because it overlaps only
    // the second.
    if (gone[static_cast<std::size_t>(i)]) continue;
    keep.push_back(i);
    // A max_keep of zero or less means no cap. The test comes after the push, so the result holds
    // exactly max_keep rows when the cap is met.
    if (max_keep > 0 && static_cast<int>(keep.size()) == max_keep) break;
    for (int oj = oi + 1; oj < n; ++oj) {
      const int j = order[static_cast<std::size_t>(oj)];
      // The comparison is strict, so an overlap equal to the threshold is kept; at threshold 1
      // even duplicates stay. At -1 an overlap of 0 is already too much, and only the best row is
      // left.
      if (overlap(i, j) > static_cast<float>(thresh)) gone[static_cast<std::size_t>(j)] = true;
    }
  }
  return keep;
}

// Boxes in clusters around a few centres, as proposals around objects are:
// many overlapping boxes of nearby scores, with repeated scores.
cv::Mat clustered(int n, int clusters, unsigned seed) {
  cv::RNG rng(seed);
  cv::Mat m(n, 5, CV_32F);
  for (int i = 0; i < n; ++i) {
    // Rows are dealt to the clusters in turn, so boxes of one cluster are spread over the whole
    // array and not stored side by side.
    const int c = i % clusters;
    // Centres lie on a grid eight wide, 97 pixels apart across and 83 down: cluster 11 is column 3
    // of row 1, at (331, 123).
    const float cx = 40.0f + 97.0f * static_cast<float>(c % 8), cy = 40.0f + 83.0f * static_cast<float>(c / 8);
    const float w = rng.uniform(10.0f, 80.0f), h = rng.uniform(10.0f, 80.0f);
    const float x = cx + rng.uniform(-15.0f, 15.0f), y = cy + rng.uniform(-15.0f, 15.0f);
    float* r = m.ptr<float>(i);
    // Sides are at least 10 before rounding, so the right and bottom corners stay beyond the left
    // and top ones and areas stay positive.
    r[0] = std::round(x - w / 2);
    r[1] = std::round(y - h / 2);
    r[2] = std::round(x + w / 2);
    r[3] = std::round(y + h / 2);
    // The integer draw excludes 50, so scores run from 0 to 0.98 in steps of 0.02; with only 50
    // possible values, 400 boxes must repeat some.
    r[4] = static_cast<float>(rng.uniform(0, 50)) / 50.0f;  // many ties
  }
  return m;
}

struct scan_case {
  std::string what;
  cv::Mat dets;
  double thresh;
  int max_keep;
  // Whether the scan must end at the cap (true) or run out of rows first.
  bool cap_reached = false;
};
void PrintTo(const scan_case& c, std::ostream* os) { *os << c.what; }

class CpuNmsAgainstScan : public ::testing::TestWithParam<scan_case> {};

TEST_P(CpuNmsAgainstScan, KeepsWhatThePlainScanKeeps) {
  const auto& c = GetParam();
  const std::vector<int> expected = reference_scan(c.dets, c.thresh, c.max_keep);
  // Two empty results would agree without proving anything, so each case must keep at least one
  // row.
  ASSERT_FALSE(expected.empty());
  if (c.max_keep > 0) {
    // Checks the case itself: one meant to stop at the cap must really reach it, and one with 50
    // rows under a cap of 300 must not. Otherwise a changed generator could quietly stop testing
    // the early exit.
    ASSERT_EQ(static_cast<int>(expected.size()) == c.max_keep, c.cap_reached) << expected.size();
  }
  EXPECT_EQ(cpu_nms(c.dets, c.thresh, c.max_keep), expected);
}

// Equal boxes overlap by exactly 1 and share one score, so threshold 0.3 leaves row 0 alone, while
// threshold 1 keeps all rows in their original order.
cv::Mat identical(int n) {
  cv::Mat m(n, 5, CV_32F);
  for (int i = 0; i < n; ++i) {
    float* r = m.ptr<float>(i);
    r[0] = 3;
    r[1] = 4;
    r[2] = 30;
    r[3] = 40;
    r[4] = 0.5f;
  }
  return m;
}

// Passing a Mat by value copies only its header, so this writes into the caller's data; here the
// argument is a temporary. Rows 0, 7, 14 and so on lose their score.
cv::Mat with_nans(cv::Mat m) {
  for (int i = 0; i < m.rows; i += 7) m.at<float>(i, 4) = std::nanf("");
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CpuNmsAgainstScan,
    ::testing::Values(
        scan_case{"ties in clusters", clustered(400, 12, 1), 0.5, 0},
        scan_case{"NaN scores in clusters", with_nans(clustered(300, 9, 2)), 0.4, 0},
        scan_case{"threshold zero", clustered(500, 20, 3), 0.0, 0},
        scan_case{"threshold one", clustered(200, 5, 4), 1.0, 0},
        scan_case{"fewer candidates than the cap", clustered(50, 40, 5), 0.7, 300},
        scan_case{"all boxes identical", identical(40), 0.3, 0},
        scan_case{"all boxes identical threshold one", identical(40), 1.0, 0},
        scan_case{"cap reached early", clustered(6000, 60, 6), 0.7, 300, true},
        scan_case{"cap of one", clustered(100, 10, 7), 0.7, 1, true},
        scan_case{"cap reached after suppression", clustered(3000, 48, 8), 0.3, 40, true},
        scan_case{"negative threshold", clustered(30, 3, 9), -1.0, 0}),
    case_name{});

TEST(CpuNmsLimits, StopsAfterMaxKeepAndRefusesOtherArrays) {
  const cv::Mat d = rows({{0, 0, 9, 9, 0.1f}, {20, 0, 29, 9, 0.3f}, {40, 0, 49, 9, 0.2f}});
  // The boxes do not touch, so only the cap drops anything: rows 1 and 2 score 0.3 and 0.2, and
  // row 0 with 0.1 is never reached.
  EXPECT_EQ(cpu_nms(d, 0.5, 2), (std::vector<int>{1, 2}));
  // Four columns leave no score, and the array of doubles below has the right shape but the wrong
  // element type; both are refused.
  EXPECT_THROW(cpu_nms(cv::Mat(3, 4, CV_32F, cv::Scalar(0)), 0.5), std::invalid_argument);
  EXPECT_THROW(cpu_nms(cv::Mat(3, 5, CV_64F, cv::Scalar(0)), 0.5), std::invalid_argument);
}

}  // namespace
}  // namespace odp
