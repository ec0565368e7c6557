// Region max pooling against OpenCV's ROIPooling layer on the same inputs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include "network/roi_pooling.h"

namespace odp {
namespace {

cv::Mat opencv_roi_pooling(const cv::Mat& features, const cv::Mat& rois, int ph, int pw, float scale) {
  const std::string text = fmt::format(
      "input: 'data'\ninput_shape {{ dim: {} dim: {} dim: {} dim: {} }}\n"
      "input: 'rois'\ninput_shape {{ dim: {} dim: 5 }}\n"
      "layer {{ name: 'pool' type: 'ROIPooling' bottom: 'data' bottom: 'rois' top: 'pool'\n"
      "  roi_pooling_param {{ pooled_h: {} pooled_w: {} spatial_scale: {} }} }}\n",
      features.size[0], features.size[1], features.size[2], features.size[3], rois.rows, ph, pw, scale);
  cv::dnn::Net net = cv::dnn::readNetFromCaffe(text.data(), text.size());
  net.setInput(features, "data");
  net.setInput(rois, "rois");
  return net.forward("pool").clone();
}

// Regions inside, across and outside the map, one cell wide, reversed,
// on rounding ties (x * scale = k + 0.5) and on the second image.
TEST(RoiMaxPool, GivesOpenCVsValuesForRegionsInsideAcrossAndOutsideTheMap) {
  const int dims[] = {2, 3, 9, 13};
  cv::Mat features(4, dims, CV_32F);
  cv::randu(features, -5, 5);
  const std::vector<std::vector<float>> regions{
      {0, 0, 0, 207, 143},    {0, 16, 16, 100, 60},  {1, 8, 24, 8, 24},      {0, -40, -30, 300, 200},
      {1, 120, 90, 400, 300}, {0, 50, 40, 20, 10},   {1, 24, 40, 56, 88},    {0, 3.3f, 7.9f, 150.2f, 99.5f},
      {1, 250, 180, 260, 190}, {0, 0, 0, 0, 0}};
  cv::Mat rois(static_cast<int>(regions.size()), 5, CV_32F);
  for (int r = 0; r < rois.rows; ++r)
    for (int c = 0; c < 5; ++c) rois.at<float>(r, c) = regions[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
  for (const auto& [ph, pw] : std::vector<std::pair<int, int>>{{7, 7}, {2, 3}, {6, 6}}) {
    cv::Mat ours;
    roi_max_pool(features, rois, ph, pw, 0.0625f, ours);
    const cv::Mat theirs = opencv_roi_pooling(features, rois, ph, pw, 0.0625f);
    ASSERT_EQ(cv::dnn::shape(ours), cv::dnn::shape(theirs)) << ph << " x " << pw;
    EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0.0) << ph << " x " << pw;
  }
}

TEST(RoiMaxPool, RefusesABatchIndexOutsideTheFeaturesAndBadShapes) {
  const int dims[] = {1, 2, 4, 4};
  const cv::Mat features(4, dims, CV_32F, cv::Scalar(1));
  cv::Mat out;
  const cv::Mat far = (cv::Mat_<float>(1, 5) << 1, 0, 0, 10, 10);
  EXPECT_THROW(roi_max_pool(features, far, 2, 2, 1.f, out), std::invalid_argument);
  const cv::Mat four = (cv::Mat_<float>(1, 4) << 0, 0, 10, 10);
  EXPECT_THROW(roi_max_pool(features, four, 2, 2, 1.f, out), std::invalid_argument);
  const cv::Mat ok = (cv::Mat_<float>(1, 5) << 0, 0, 0, 3, 3);
  EXPECT_THROW(roi_max_pool(features.reshape(1, 2), ok, 2, 2, 1.f, out), std::invalid_argument);
  EXPECT_THROW(roi_max_pool(features, ok, 0, 2, 1.f, out), std::invalid_argument);
}

}  // namespace
}  // namespace odp
