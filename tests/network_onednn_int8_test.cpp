// int8 on the oneDNN back end: the blobs the int8 layers read and the
// single-precision pass that hands them on, the refusals, and the int8
// layers against single precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include "log_capture.h"
#include "network/caffe_net.h"
#include "network/files/net_definition.h"
#include "network/onednn/dnnl_net.h"
#include "temp_folder.h"
#include "testkit/caffemodel_writer.h"
#include "testkit/classic_net.h"

namespace odp {
namespace {

using testing_support::temp_folder;

cv::Mat random_input(int h, int w, unsigned seed) {
  cv::Mat blob(std::vector<int>{1, 3, h, w}, CV_32F);
  cv::RNG(seed).fill(blob, cv::RNG::UNIFORM, -1.0, 1.0);
  return blob;
}

caffe::net_outputs forward(caffe::Net& net, const cv::Mat& blob) {
  const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]), 1.0f};
  return net.forward(blob, info);
}

// What forward_observed handed on in one pass, by blob, in order.
struct observed_pass {
  std::vector<std::string> order;
  std::map<std::string, cv::Mat> values;
  caffe::net_outputs outputs;
};

observed_pass observe(caffe::Net& net, const cv::Mat& blob) {
  observed_pass p;
  const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]), 1.0f};
  p.outputs = net.forward_observed(blob, info, [&](const std::string& name, const cv::Mat& values) {
    p.order.push_back(name);
    p.values[name] = values.clone();
  });
  return p;
}

// The blobs the definition's convolutions and inner products read, in the
// order of the definition, each once.
std::vector<std::string> read_by_convolutions_and_inner_products(const std::string& prototxt) {
  std::ifstream in(prototxt);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const net_decl def = scan_net_definition(text, prototxt);
  std::vector<std::string> out;
  for (const auto& l : def.layers)
    if ((l.type == "Convolution" || l.type == "InnerProduct") &&
        std::find(out.begin(), out.end(), l.bottoms.at(0)) == out.end())
      out.push_back(l.bottoms.at(0));
  return out;
}

bool has_vnni() { return onednn::processor_has_vnni(); }

TEST(OnednnInt8Observed, HandsEveryBlobAnInt8LayerReadsOnceWithTheValuesOfTheFp32Pass) {
  if (!has_vnni()) GTEST_SKIP() << "no AVX512_VNNI on this processor";
  temp_folder tmp;
  const classic_net_shape shape = tiny_net_shape(3);
  std::vector<layer_weights> weights = classic_net_weights(shape, 3);
  const net_files f = write_classic_net(shape, weights, tmp.path().string());
  testing_support::log_capture log;
  caffe::Net single(f.prototxt, f.caffemodel, caffe::TEST);
  caffe::Net int8(f.prototxt, f.caffemodel, caffe::TEST, network_backend::automatic, network_precision::int8);
  ASSERT_TRUE(int8.runs_on_onednn());
  EXPECT_TRUE(single.int8_inputs().empty());
  const std::vector<std::string> inputs = int8.int8_inputs();
  EXPECT_EQ(inputs, read_by_convolutions_and_inner_products(f.prototxt));
  ASSERT_EQ(inputs.front(), "data");

  for (const auto& [h, w] : std::vector<std::pair<int, int>>{{96, 128}, {80, 64}}) {
    SCOPED_TRACE(fmt::format("{} x {}", w, h));
    const cv::Mat blob = random_input(h, w, 5);
    const observed_pass p = observe(int8, blob);
    EXPECT_EQ(p.order, inputs) << "each blob once per pass, in the order the layers run";
    // The outputs: the single-precision pass's.
    const caffe::net_outputs want = forward(single, blob);
    ASSERT_EQ(p.outputs.rois.rows, want.rois.rows);
    ASSERT_GT(want.rois.rows, 0);
    EXPECT_EQ(cv::norm(p.outputs.cls_prob, want.cls_prob, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(p.outputs.bbox_pred, want.bbox_pred, cv::NORM_INF), 0);
    // The trunk's blobs: OpenCV's values of the layers writing them last.
    EXPECT_EQ(cv::norm(p.values.at("data"), blob, cv::NORM_INF), 0);
    cv::dnn::Net& reference = single.dnn();
    for (const auto& name : inputs) {
      if (name == "data" || name.rfind("pool5", 0) == 0 || name.rfind("fc", 0) == 0) continue;
      SCOPED_TRACE(name);
      reference.setInput(blob, "data");
      const float info[3] = {static_cast<float>(h), static_cast<float>(w), 1.0f};
      reference.setInput(cv::Mat(1, 3, CV_32F, const_cast<float*>(info)), "im_info");
      const cv::Mat want_blob = reference.forward("relu_" + name);
      const cv::Mat& got = p.values.at(name);
      ASSERT_EQ(got.total(), want_blob.total());
      EXPECT_LE(cv::norm(got.reshape(1, 1), want_blob.reshape(1, 1), cv::NORM_INF), 1e-4);
      EXPECT_GT(cv::norm(got, cv::NORM_INF), 0);
      double lowest = 0;
      cv::minMaxLoc(got.reshape(1, 1), &lowest);
      EXPECT_GE(lowest, 0) << "after the ReLU folded into the layer before";
    }
    // The heads': a row per region, fc6's input the pooled regions and
    // cls_score's fc6 after its ReLU, as fc6's weights make it from them.
    const cv::Mat pooled = p.values.at("pool5").reshape(1, p.outputs.rois.rows);
    const cv::Mat fc6 = p.values.at("fc6").reshape(1, p.outputs.rois.rows);
    const layer_weights& w6 = weights_of(weights, "fc6");
    const cv::Mat wt(static_cast<int>(w6.blobs[0].shape[0]), static_cast<int>(w6.blobs[0].shape[1]), CV_32F,
                     const_cast<float*>(w6.blobs[0].data.data()));
    cv::Mat want_fc6 = pooled * wt.t();
    if (w6.blobs.size() > 1)
      want_fc6 += cv::repeat(cv::Mat(1, wt.rows, CV_32F, const_cast<float*>(w6.blobs[1].data.data())), pooled.rows, 1);
    want_fc6 = cv::max(want_fc6, 0);
    EXPECT_LE(cv::norm(fc6, want_fc6, cv::NORM_INF), 1e-4 * std::max(1.0, cv::norm(want_fc6, cv::NORM_INF)));
  }
}

}  // namespace
}  // namespace odp
