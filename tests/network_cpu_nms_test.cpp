#include "network/cpu_nms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "case_name.h"

namespace odp {
namespace {

using testing_support::case_name;

cv::Mat rows(std::initializer_list<std::array<float, 5>> r) {
  cv::Mat m(static_cast<int>(r.size()), 5, CV_32F);
  int i = 0;
  for (const auto& row : r) std::copy(row.begin(), row.end(), m.ptr<float>(i++));
  return m;
}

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

TEST(CpuNmsLimits, StopsAfterMaxKeepAndRefusesOtherArrays) {
  const cv::Mat d = rows({{0, 0, 9, 9, 0.1f}, {20, 0, 29, 9, 0.3f}, {40, 0, 49, 9, 0.2f}});
  EXPECT_EQ(cpu_nms(d, 0.5, 2), (std::vector<int>{1, 2}));
  EXPECT_THROW(cpu_nms(cv::Mat(3, 4, CV_32F, cv::Scalar(0)), 0.5), std::invalid_argument);
  EXPECT_THROW(cpu_nms(cv::Mat(3, 5, CV_64F, cv::Scalar(0)), 0.5), std::invalid_argument);
}

}  // namespace
}  // namespace odp
