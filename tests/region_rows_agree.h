#pragma once
// Two passes' raw outputs on the same input, compared row by row: as many
// proposals; proposals of nearly equal scores may come in another order, so
// rows of the same region (boxes within 1e-2) agree within `tolerance` in
// cls_prob and within `tolerance` of bbox_pred's largest magnitude in
// bbox_pred, and more than half the rows are such pairs.
#include <algorithm>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "network/caffe_net.h"

namespace odp {

inline void expect_region_rows_agree(const caffe::net_outputs& a, const caffe::net_outputs& b,
                                     double tolerance = 1e-4) {
  ASSERT_EQ(a.rois.rows, b.rois.rows);
  const double deltas = std::max(1e-3, cv::norm(b.bbox_pred, cv::NORM_INF));
  int same = 0;
  for (int r = 0; r < b.rois.rows; ++r) {
    if (cv::norm(a.rois.row(r), b.rois.row(r), cv::NORM_INF) > 1e-2) continue;
    ++same;
    EXPECT_LE(cv::norm(a.cls_prob.row(r), b.cls_prob.row(r), cv::NORM_INF), tolerance) << "row " << r;
    EXPECT_LE(cv::norm(a.bbox_pred.row(r), b.bbox_pred.row(r), cv::NORM_INF), tolerance * deltas)
        << "row " << r;
  }
  EXPECT_GT(same, b.rois.rows / 2);
}

}  // namespace odp
