// Position-sensitive region average pooling against OpenCV's PSROIPooling
// layer on the same inputs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include "network/regions/psroi_pooling.h"

namespace odp {
namespace {

// Runs a network made of a single layer, described as Caffe text with the exact input shapes. The
// layer has no weights, so no model file is needed. Doubled braces in the format string become
// literal ones.
cv::Mat opencv_psroi_pooling(const cv::Mat& features, const cv::Mat& rois, int output_dim, int group_size,
                             float scale) {
  const std::string text = fmt::format(
      "input: 'data'\ninput_shape {{ dim: {} dim: {} dim: {} dim: {} }}\n"
      "input: 'rois'\ninput_shape {{ dim: {} dim: 5 }}\n"
      "layer {{ name: 'pool' type: 'PSROIPooling' bottom: 'data' bottom: 'rois' top: 'pool'\n"
      "  psroi_pooling_param {{ spatial_scale: {} output_dim: {} group_size: {} }} }}\n",
      features.size[0], features.size[1], features.size[2], features.size[3], rois.rows, scale, output_dim,
      group_size);
  cv::dnn::Net net = cv::dnn::readNetFromCaffe(text.data(), text.size());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setInput(features, "data");
  net.setInput(rois, "rois");
  // The clone gives the caller its own data, separate from the network's output blob.
  return net.forward("pool").clone();
}

// Each output channel needs one feature channel per bin, so features must have output_dim *
// group_size * group_size channels.
struct pooling_form {
  int output_dim, group_size;
  float spatial_scale;
};

// Regions inside, across and wholly outside the map (before it and past
// it), tiny (one pixel, a point, reversed corners), on rounding ties of the
// corners (k + 0.5, negative ones too), and on the second image.
TEST(PsRoiAveragePool, GivesOpenCVsValuesForATableOfRegions) {
  // Each row is batch index, x1, y1, x2, y2 in image pixels. At scale 1/16, x = 24 falls on the
  // tie 1.5.
  const std::vector<std::vector<float>> regions{
      {0, 0, 0, 207, 143},       {0, 16, 16, 100, 60},      {1, 8, 24, 8, 24},        {0, -40, -30, 300, 200},
      {1, 120, 90, 400, 300},    {0, 50, 40, 20, 10},       {1, 24, 40, 56, 88},      {0, 3.3f, 7.9f, 150.2f, 99.5f},
      {1, 250, 180, 260, 190},   {0, 0, 0, 0, 0},           {0, -300, -200, -100, -50}, {1, 7.5f, 8.5f, 39.5f, 40.5f},
      {0, -2.5f, -1.5f, 3.5f, 2.5f}, {1, 205, 141, 207, 143}, {0, 100, 70, 100.4f, 70.4f}};
  cv::Mat rois(static_cast<int>(regions.size()), 5, CV_32F);
  for (int r = 0; r < rois.rows; ++r)
    for (int c = 0; c < 5; ++c) rois.at<float>(r, c) = regions[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
  // The 9 x 13 map covers 144 x 208 pixels at scale 1/16. At scale 1 the same regions mostly reach
  // past the map, which tests the clipping harder.
  for (const pooling_form& f : {pooling_form{4, 1, 0.0625f}, pooling_form{3, 3, 0.0625f},
                                pooling_form{2, 3, 0.125f}, pooling_form{5, 2, 1.0f}}) {
    SCOPED_TRACE(fmt::format("output_dim {} group_size {} spatial_scale {}", f.output_dim, f.group_size,
                             f.spatial_scale));
    const int dims[] = {2, f.output_dim * f.group_size * f.group_size, 9, 13};
    cv::Mat features(4, dims, CV_32F);
    cv::randu(features, -5, 5);
    cv::Mat ours;
    ps_roi_average_pool(features, rois, f.output_dim, f.group_size, f.spatial_scale, ours);
    const cv::Mat theirs = opencv_psroi_pooling(features, rois, f.output_dim, f.group_size, f.spatial_scale);
    ASSERT_EQ(cv::dnn::shape(ours), cv::dnn::shape(theirs));
    // Comparing row by row lets a failure name its region; averages get a small tolerance for
    // rounding.
    for (int r = 0; r < rois.rows; ++r)
      EXPECT_LE(cv::norm(ours.row(r), theirs.row(r), cv::NORM_INF), 1e-5) << "region " << r;
  }
}

TEST(PsRoiAveragePool, RefusesABatchIndexOutsideTheFeaturesAndShapesThatDoNotFit) {
  const int dims[] = {1, 18, 4, 4};
  const cv::Mat features(4, dims, CV_32F, cv::Scalar(1));
  cv::Mat out;
  const cv::Mat ok = (cv::Mat_<float>(1, 5) << 0, 0, 0, 3, 3);
  // Returns the exception's text, or "no error", so each check below can look for the reason and
  // not just for a throw.
  const auto message = [&](const cv::Mat& f, const cv::Mat& r, int dim, int group) {
    try {
      ps_roi_average_pool(f, r, dim, group, 1.f, out);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // One image allows only index 0. The next check shows that 0.5 is refused instead of being
  // truncated to 0.
  EXPECT_NE(message(features, (cv::Mat_<float>(1, 5) << 1, 0, 0, 3, 3), 2, 3).find("batch index 1"), std::string::npos);
  EXPECT_NE(message(features, (cv::Mat_<float>(1, 5) << 0.5f, 0, 0, 3, 3), 2, 3).find("batch index 0.5"), std::string::npos);
  // Three outputs with 3 x 3 bins would need 27 channels, but there are 18.
  EXPECT_NE(message(features, ok, 3, 3).find("18 channels"), std::string::npos);
  EXPECT_NE(message(features, (cv::Mat_<float>(1, 4) << 0, 0, 3, 3), 2, 3).find("rows of 5"), std::string::npos);
  EXPECT_NE(message(features.reshape(1, 18), ok, 2, 3).find("4-D"), std::string::npos);
  EXPECT_NE(message(features, ok, 0, 3).find("positive"), std::string::npos);
  // The same inputs in the right form pool.
  EXPECT_EQ(message(features, ok, 2, 3), "no error");
  // out was filled by the successful call just above, so this must follow it. The average of ones
  // is 1 in every bin, which shows that the divisor matches the number of cells summed.
  EXPECT_EQ(cv::norm(out, cv::Mat(out.dims, out.size.p, CV_32F, cv::Scalar(1)), cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace odp
