// Caffe's LRN on OpenCV's back end: the k of an across-channel LRN given to
// the loaded layer, checked against Caffe's formula.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>

#include "case_name.h"
#include "network/files/net_definition.h"
#include "network/opencv_lrn_k.h"

namespace odp {
namespace {

using ::testing::HasSubstr;

struct lrn_case {
  const char* what;
  std::string param;  // the lrn_param block's contents
  bool within;        // WITHIN_CHANNEL
  int size;
  double alpha, beta, k;  // as Caffe applies them (k = 1 within channels)
  std::vector<int> shape;
};
void PrintTo(const lrn_case& c, std::ostream* os) { *os << c.what; }

// Caffe's LRN, in double precision. Across channels:
//   b = a / (k + alpha / n * sum over the n channels around c of a^2)^beta,
// channels past either end counting as zero; within channels:
//   b = a / (1 + alpha / n^2 * sum over the n x n window of a^2)^beta,
// the window zero-padded and the sum always divided by n^2 (Caffe's
// average pooling of the squares over a padded window).
cv::Mat caffe_lrn(const cv::Mat& in, const lrn_case& c) {
  const int C = in.size[1], H = in.size[2], W = in.size[3], half = (c.size - 1) / 2;
  cv::Mat out(in.dims, in.size.p, CV_32F);
  const float* a = in.ptr<float>();
  float* b = out.ptr<float>();
  const auto at = [&](int ch, int y, int x) -> double {
    if (ch < 0 || ch >= C || y < 0 || y >= H || x < 0 || x >= W) return 0;
    return a[(ch * H + y) * W + x];
  };
  for (int ch = 0; ch < C; ++ch)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        double sum = 0, scale = 0;
        if (c.within) {
          for (int dy = -half; dy <= half; ++dy)
            for (int dx = -half; dx <= half; ++dx) sum += at(ch, y + dy, x + dx) * at(ch, y + dy, x + dx);
          scale = 1 + c.alpha / (c.size * c.size) * sum;
        } else {
          for (int j = ch - half; j <= ch + half; ++j) sum += at(j, y, x) * at(j, y, x);
          scale = c.k + c.alpha / c.size * sum;
        }
        b[(ch * H + y) * W + x] = static_cast<float>(at(ch, y, x) * std::pow(scale, -c.beta));
      }
  return out;
}

class LrnK : public ::testing::TestWithParam<lrn_case> {};

TEST_P(LrnK, OpenCVsLayerGivesCaffesFormulaOnceGivenItsK) {
  const lrn_case& c = GetParam();
  const std::string def = fmt::format(
      "name: \"lrn\"\ninput: \"data\"\ninput_shape {{ dim: {} dim: {} dim: {} dim: {} }}\n"
      "layer {{\n  name: \"norm\"\n  type: \"LRN\"\n  bottom: \"data\"\n  top: \"norm\"\n"
      "  lrn_param {{ {} }}\n}}\n",
      c.shape[0], c.shape[1], c.shape[2], c.shape[3], c.param);
  cv::dnn::Net net = cv::dnn::readNetFromCaffe(def.data(), def.size());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  set_lrn_k(scan_net_definition(def, "lrn.prototxt"), {&net});
  cv::Mat in(c.shape, CV_32F);
  cv::RNG(7).fill(in, cv::RNG::UNIFORM, -3.0, 3.0);
  net.setInput(in, "data");
  const cv::Mat got = net.forward("norm");
  const cv::Mat want = caffe_lrn(in, c);
  // Float rounding of OpenCV's running sums only.
  EXPECT_LE(cv::norm(got, want, cv::NORM_INF), 1e-5 * std::max(1.0, cv::norm(want, cv::NORM_INF)));
}

INSTANTIATE_TEST_SUITE_P(
    Params, LrnK,
    ::testing::Values(
        // VGG_CNN_M's norm1 and norm2.
        lrn_case{"vgg_cnn_m_k_2", "local_size: 5 alpha: 0.0005 beta: 0.75 k: 2", false, 5, 0.0005, 0.75, 2, {1, 12, 5, 6}},
        // Large alpha, so that the sum of squares weighs as much as k.
        lrn_case{"k_3_size_3", "local_size: 3 alpha: 1.5 beta: 0.5 k: 3", false, 3, 1.5, 0.5, 3, {1, 7, 4, 5}},
        lrn_case{"k_below_1", "local_size: 5 alpha: 0.8 beta: 0.75 k: 0.25", false, 5, 0.8, 0.75, 0.25, {1, 9, 3, 4}},
        lrn_case{"k_written_as_a_float_with_f", "local_size: 5 alpha: 0.8 beta: 0.75 k: 2.5f", false, 5, 0.8, 0.75, 2.5,
                 {1, 6, 3, 3}},
        lrn_case{"window_wider_than_the_channels", "local_size: 7 alpha: 2 beta: 0.6 k: 4", false, 7, 2, 0.6, 4, {1, 3, 4, 4}},
        lrn_case{"across_channels_named", "norm_region: ACROSS_CHANNELS local_size: 3 alpha: 1 beta: 0.75 k: 2", false, 3,
                 1, 0.75, 2, {1, 5, 3, 3}},
        lrn_case{"k_left_at_1", "local_size: 5 alpha: 1 beta: 0.75", false, 5, 1, 0.75, 1, {1, 8, 3, 3}},
        // Caffe leaves k out within channels.
        lrn_case{"within_channel_k_left_out", "norm_region: WITHIN_CHANNEL local_size: 3 alpha: 1 beta: 0.75 k: 2",
                 true, 3, 1, 0.75, 1, {1, 3, 6, 5}}),
    testing_support::case_name());

TEST(LrnK, TheDeclaredKIsReadAsCaffeReadsItAndABadOneNamesTheLayer) {
  const auto k_of = [](const std::string& param) {
    const std::string def = "input: \"data\"\nlayer { name: \"n2\" type: \"LRN\" bottom: \"data\" top: \"n2\" lrn_param { " +
                            param + " } }\n";
    return declared_lrn_k(scan_net_definition(def, "k.prototxt").layers.at(0));
  };
  EXPECT_EQ(k_of("local_size: 5"), 1.0f);
  EXPECT_EQ(k_of("k: 2"), 2.0f);
  EXPECT_EQ(k_of("k: 1.5e0"), 1.5f);
  EXPECT_EQ(k_of("k: 3F"), 3.0f);
  for (const char* bad : {"k: two", "k: 2ff", "k: inf"}) {
    SCOPED_TRACE(bad);
    try {
      k_of(bad);
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("layer 'n2' (LRN)"));
      EXPECT_THAT(e.what(), HasSubstr("is not a number"));
    }
  }
}

}  // namespace
}  // namespace odp
