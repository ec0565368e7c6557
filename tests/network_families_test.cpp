// Published layout families as small generated networks, each run by both
// back ends: the default (oneDNN, which must take it) and OpenCV's agree on
// the proposals, the class probabilities and the box deltas. Families whose
// whole network both back ends already run elsewhere (the classic
// VGG16/ZF-style trunk, padded average pooling and within-channel LRN,
// ResNet-style and R-FCN-style heads) are left to those tests.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "case_name.h"
#include "network/caffe_net.h"
#include "region_rows_agree.h"
#include "temp_folder.h"
#include "testkit/caffemodel_writer.h"
#include "testkit/classic_net.h"
#include "text_edit.h"

namespace odp {
namespace {

using testing_support::replaced;

// He-scaled weights and a small bias for a convolution of `in_per_group`
// input channels per group.
layer_weights conv_weights(const std::string& name, int out, int in_per_group, int kernel, unsigned seed) {
  cv::RNG rng(seed);
  weight_blob w{{out, in_per_group, kernel, kernel},
                std::vector<float>(static_cast<std::size_t>(out * in_per_group * kernel * kernel))};
  const double sd = std::sqrt(2.0 / (in_per_group * kernel * kernel));
  for (float& v : w.data) v = static_cast<float>(rng.gaussian(sd));
  weight_blob b{{out}, std::vector<float>(static_cast<std::size_t>(out))};
  for (float& v : b.data) v = static_cast<float>(rng.gaussian(0.05));
  return {name, "Convolution", {std::move(w), std::move(b)}};
}

std::string lrn_layer(const std::string& name, const std::string& bottom, const std::string& param) {
  return fmt::format("layer {{\n  name: \"{0}\"\n  type: \"LRN\"\n  bottom: \"{1}\"\n  top: \"{0}\"\n"
                     "  lrn_param {{ {2} }}\n}}\n",
                     name, bottom, param);
}

// A VGG_CNN_M / CaffeNet-style trunk: 7 x 7 and 5 x 5 convolutions at
// stride 2, each followed by ReLU, an across-channel LRN and pooling, then
// three 3 x 3 convolutions; fully connected 96-64 on 6 x 6 regions.
classic_net_shape cnn_m_shape() {
  return {"cnn_m",
          {{16, 7, 2, 3, true}, {32, 5, 2, 2, true}, {32, 3, 1, 1, false}, {32, 3, 1, 1, false}, {32, 3, 1, 1, false}},
          32,
          6,
          {96, 64},
          4};
}

// The LRN layers `norm1` and `norm2` between each of the first two
// convolutions' ReLU and its pooling.
void add_norms(std::string& def, const std::string& norm1, const std::string& norm2) {
  def = replaced(def, "layer {\n  name: \"pool1\"", lrn_layer("norm1", "conv1", norm1) + "layer {\n  name: \"pool1\"");
  def = replaced(def, "bottom: \"conv1\"\n  top: \"pool1\"", "bottom: \"norm1\"\n  top: \"pool1\"");
  def = replaced(def, "layer {\n  name: \"pool2\"", lrn_layer("norm2", "conv2", norm2) + "layer {\n  name: \"pool2\"");
  def = replaced(def, "bottom: \"conv2\"\n  top: \"pool2\"", "bottom: \"norm2\"\n  top: \"pool2\"");
}

struct family_case {
  const char* what;
  classic_net_shape shape;
  std::function<void(std::string& def, std::vector<layer_weights>& weights)> change;
};
void PrintTo(const family_case& c, std::ostream* os) { *os << c.what; }

std::vector<family_case> family_cases() {
  return {
      // VGG_CNN_M_1024's norm1 and norm2 as published (k = 2).
      {"lrn_k_2_as_vgg_cnn_m", cnn_m_shape(),
       [](std::string& d, auto&) {
         add_norms(d, "local_size: 5 alpha: 0.0005 beta: 0.75 k: 2", "local_size: 5 alpha: 0.0005 beta: 0.75 k: 2");
       }},
      // A large alpha, so that the sum of squares weighs as much as k.
      {"lrn_k_3_strong_alpha", cnn_m_shape(),
       [](std::string& d, auto&) {
         add_norms(d, "local_size: 5 alpha: 0.5 beta: 0.75 k: 3", "local_size: 3 alpha: 2 beta: 0.6 k: 1.5");
       }},
      // CaffeNet's two-group convolutions, and a dilated one.
      {"groups_of_two_and_dilation", cnn_m_shape(),
       [](std::string& d, auto& w) {
         add_norms(d, "local_size: 5 alpha: 0.0001 beta: 0.75", "local_size: 5 alpha: 0.0001 beta: 0.75");
         d = replaced(d, "num_output: 32 kernel_size: 5 stride: 2 pad: 2", "num_output: 32 kernel_size: 5 stride: 2 pad: 2 group: 2");
         d = replaced(d, "name: \"conv4\"\n  type: \"Convolution\"\n  bottom: \"conv3\"\n  top: \"conv4\"\n"
                         "  convolution_param { num_output: 32 kernel_size: 3 stride: 1 pad: 1 }",
                      "name: \"conv4\"\n  type: \"Convolution\"\n  bottom: \"conv3\"\n  top: \"conv4\"\n"
                      "  convolution_param { num_output: 32 kernel_size: 3 stride: 1 pad: 2 dilation: 2 group: 2 }");
         weights_of(w, "conv2") = conv_weights("conv2", 32, 8, 5, 21);
         weights_of(w, "conv4") = conv_weights("conv4", 32, 16, 3, 22);
       }},
      // VGG16's and ZF's test heads: Dropout after each fully connected
      // layer's ReLU, in place; the regions flattened first.
      {"heads_with_flatten_and_dropout", cnn_m_shape(),
       [](std::string& d, auto&) {
         d = replaced(d, "layer {\n  name: \"fc6\"",
                      "layer {\n  name: \"flat\"\n  type: \"Flatten\"\n  bottom: \"pool5\"\n  top: \"flat\"\n}\n"
                      "layer {\n  name: \"fc6\"");
         d = replaced(d, "bottom: \"pool5\"\n  top: \"fc6\"", "bottom: \"flat\"\n  top: \"fc6\"");
         for (const char* fc : {"fc6", "fc7"})
           d = replaced(d, fmt::format("layer {{\n  name: \"relu_{}\"", fc),
                        fmt::format("layer {{\n  name: \"drop_{0}\"\n  type: \"Dropout\"\n  bottom: \"{0}\"\n  top: \"{0}\"\n"
                                    "  dropout_param {{ dropout_ratio: 0.5 }}\n}}\nlayer {{\n  name: \"relu_{0}\"",
                                    fc));
       }},
      // BatchNorm without a Scale after it, in the trunk.
      {"batch_norm_without_scale", cnn_m_shape(),
       [](std::string& d, auto& w) {
         d = replaced(d, "layer {\n  name: \"relu_conv3\"",
                      "layer {\n  name: \"bn_conv3\"\n  type: \"BatchNorm\"\n  bottom: \"conv3\"\n  top: \"conv3\"\n"
                      "  batch_norm_param { use_global_stats: true eps: 0.001 }\n}\nlayer {\n  name: \"relu_conv3\"");
         cv::RNG rng(31);
         weight_blob mean{{32}, std::vector<float>(32)}, var{{32}, std::vector<float>(32)};
         for (float& v : mean.data) v = static_cast<float>(rng.gaussian(0.2));
         for (float& v : var.data) v = static_cast<float>(rng.uniform(0.5, 2.0));
         // Caffe stores the sums with a factor the statistics are divided by.
         for (float& v : mean.data) v *= 4;
         for (float& v : var.data) v *= 4;
         w.push_back({"bn_conv3", "BatchNorm", {std::move(mean), std::move(var), weight_blob{{1}, {4.0f}}}});
       }},
      // PVANet's hyper features: the last convolution's map pooled to
      // stride 32, upsampled back by a bilinear Deconvolution (one group
      // per channel, no bias), cropped to the map and joined to it by a
      // Concat, a 1 x 1 convolution over both making the features.
      {"pvanet_hyper_features", cnn_m_shape(),
       [](std::string& d, auto& w) {
         d = replaced(d, "layer {\n  name: \"rpn_conv/3x3\"",
                      "layer {\n  name: \"down5\"\n  type: \"Pooling\"\n  bottom: \"conv5\"\n  top: \"down5\"\n"
                      "  pooling_param { pool: MAX kernel_size: 2 stride: 2 }\n}\n"
                      "layer {\n  name: \"up5\"\n  type: \"Deconvolution\"\n  bottom: \"down5\"\n  top: \"up5\"\n"
                      "  convolution_param { num_output: 32 kernel_size: 4 stride: 2 pad: 1 group: 32 bias_term: false }\n}\n"
                      "layer {\n  name: \"crop5\"\n  type: \"Crop\"\n  bottom: \"up5\"\n  bottom: \"conv5\"\n"
                      "  top: \"crop5\"\n}\n"
                      "layer {\n  name: \"hyper\"\n  type: \"Concat\"\n  bottom: \"conv5\"\n  bottom: \"crop5\"\n"
                      "  top: \"hyper\"\n}\n"
                      "layer {\n  name: \"convf\"\n  type: \"Convolution\"\n  bottom: \"hyper\"\n  top: \"convf\"\n"
                      "  convolution_param { num_output: 32 kernel_size: 1 }\n}\n"
                      "layer {\n  name: \"rpn_conv/3x3\"");
         d = replaced(d, "bottom: \"conv5\"\n  top: \"rpn_conv/3x3\"", "bottom: \"convf\"\n  top: \"rpn_conv/3x3\"");
         d = replaced(d, "bottom: \"conv5\"\n  bottom: \"rois\"", "bottom: \"convf\"\n  bottom: \"rois\"");
         w.push_back({"up5", "Deconvolution", {bilinear_upsampling_weights(32, 4)}});
         w.push_back(conv_weights("convf", 32, 64, 1, 24));
       }},
      // Eltwise products and maxima over a trunk branch.
      {"eltwise_max_and_product_in_the_trunk", cnn_m_shape(),
       [](std::string& d, auto& w) {
         d = replaced(d, "layer {\n  name: \"conv4\"",
                      "layer {\n  name: \"conv3b\"\n  type: \"Convolution\"\n  bottom: \"conv3\"\n  top: \"conv3b\"\n"
                      "  convolution_param { num_output: 32 kernel_size: 1 }\n}\n"
                      "layer {\n  name: \"max3\"\n  type: \"Eltwise\"\n  bottom: \"conv3\"\n  bottom: \"conv3b\"\n"
                      "  top: \"max3\"\n  eltwise_param { operation: MAX }\n}\n"
                      "layer {\n  name: \"prod3\"\n  type: \"Eltwise\"\n  bottom: \"max3\"\n  bottom: \"conv3\"\n"
                      "  top: \"prod3\"\n  eltwise_param { operation: PROD }\n}\n"
                      "layer {\n  name: \"conv4\"");
         d = replaced(d, "bottom: \"conv3\"\n  top: \"conv4\"", "bottom: \"prod3\"\n  top: \"conv4\"");
         w.push_back(conv_weights("conv3b", 32, 32, 1, 23));
       }},
  };
}

class Families : public ::testing::TestWithParam<family_case> {
 protected:
  testing_support::temp_folder tmp;
};

caffe::net_outputs forward(caffe::Net& net, const cv::Mat& blob) {
  const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]), 1.0f};
  return net.forward(blob, info);
}

TEST_P(Families, RunOnOnednnAndAgreeWithOpenCV) {
  const family_case& c = GetParam();
  std::string def = classic_net_prototxt(c.shape);
  std::vector<layer_weights> weights = classic_net_weights(c.shape, 5);
  c.change(def, weights);
  const net_files f{(tmp.path() / "net.prototxt").string(), (tmp.path() / "net.caffemodel").string()};
  testing_support::write_text(f.prototxt, def);
  write_caffemodel(f.caffemodel, c.shape.name, weights);

  caffe::Net fast(f.prototxt, f.caffemodel, caffe::TEST);
  caffe::Net reference(f.prototxt, f.caffemodel, caffe::TEST, network_backend::opencv);
  ASSERT_TRUE(fast.runs_on_onednn());
  ASSERT_FALSE(reference.runs_on_onednn());
  caffe::set_mode_cpu();
  int rows = 0;
  for (const cv::Size size : {cv::Size(160, 120), cv::Size(250, 190), cv::Size(160, 120)}) {
    cv::Mat blob(std::vector<int>{1, 3, size.height, size.width}, CV_32F);
    cv::RNG(size.width).fill(blob, cv::RNG::UNIFORM, -1.0, 1.0);
    SCOPED_TRACE(testing::Message() << "input " << size);
    const caffe::net_outputs a = forward(fast, blob), b = forward(reference, blob);
    rows += b.rois.rows;
    expect_region_rows_agree(a, b);
  }
  EXPECT_GT(rows, 0);
}

INSTANTIATE_TEST_SUITE_P(Generated, Families, ::testing::ValuesIn(family_cases()), testing_support::case_name());

}  // namespace
}  // namespace odp
