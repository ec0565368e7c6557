// int8 on the oneDNN back end: the blobs the int8 layers read and the
// single-precision pass that hands them on, the refusals, and the int8
// layers against single precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include "log_capture.h"
#include "network/caffe_net.h"
#include "layer_text.h"
#include "network/files/net_definition.h"
#include "network/onednn/dnnl_net.h"
#include "network/onednn/int8_layers.h"
#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/parsed_layer.h"
#include "network/onednn/primitive_sequence.h"
#include "temp_folder.h"
#include "testkit/caffemodel_writer.h"
#include "testkit/classic_net.h"

namespace odp {
namespace {

using testing_support::temp_folder;

// The generator is built from the seed on each call, so equal sizes and seeds give equal blobs.
// The tests rely on this to feed several networks the same input.
cv::Mat random_input(int h, int w, unsigned seed) {
  cv::Mat blob(std::vector<int>{1, 3, h, w}, CV_32F);
  cv::RNG(seed).fill(blob, cv::RNG::UNIFORM, -1.0, 1.0);
  return blob;
}

caffe::net_outputs forward(caffe::Net& net, const cv::Mat& blob) {
  // The order is height, width, scale, taken from the N x C x H x W blob; scale 1 means the input
  // was not resized.
  const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]), 1.0f};
  return net.forward(blob, info);
}

// What forward_observed handed on in one pass, by blob, in order.
struct observed_pass {
  // Names as they arrive, repeats included. A blob handed on twice shows up here, while the map
  // below would keep just its last values.
  std::vector<std::string> order;
  std::map<std::string, cv::Mat> values;
  caffe::net_outputs outputs;
};

observed_pass observe(caffe::Net& net, const cv::Mat& blob) {
  observed_pass p;
  const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]), 1.0f};
  p.outputs = net.forward_observed(blob, info, [&](const std::string& name, const cv::Mat& values) {
    p.order.push_back(name);
    // The clone owns its data, so a buffer reused later in the pass cannot change what was kept.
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
  // A blob read by several layers is listed at its first reader. The linear search keeps the
  // definition's order, which a std::set would lose, and the test compares that order with the
  // order of the observed pass.
  for (const auto& l : def.layers)
    if ((l.type == "Convolution" || l.type == "InnerProduct") &&
        std::find(out.begin(), out.end(), l.bottoms.at(0)) == out.end())
      out.push_back(l.bottoms.at(0));
  return out;
}

bool has_vnni() { return onednn::processor_has_vnni(); }

// An int8 network that has been given no ranges still computes in single precision. That lets the
// test hold its outputs against an fp32 network exactly, its trunk blobs against OpenCV, and its
// fc6 values against a product worked out by hand.
TEST(OnednnInt8Observed, HandsEveryBlobAnInt8LayerReadsOnceWithTheValuesOfTheFp32Pass) {
  if (!has_vnni()) GTEST_SKIP() << "no AVX512_VNNI on this processor";
  temp_folder tmp;
  const classic_net_shape shape = tiny_net_shape(3);
  // Kept beside the written files because the fc6 check at the end multiplies by these weights
  // itself.
  std::vector<layer_weights> weights = classic_net_weights(shape, 3);
  const net_files f = write_classic_net(shape, weights, tmp.path().string());
  testing_support::log_capture log;
  caffe::Net single(f.prototxt, f.caffemodel, caffe::TEST);
  // OpenCV's values of the trunk's blobs (a net on oneDNN holds its weights in oneDNN's layouts only).
  caffe::Net opencv(f.prototxt, f.caffemodel, caffe::TEST, network_backend::opencv);
  caffe::Net int8(f.prototxt, f.caffemodel, caffe::TEST, network_backend::automatic, network_precision::int8);
  ASSERT_TRUE(int8.runs_on_onednn());
  // Nothing runs in int8 here, so there is no blob that needs a range.
  EXPECT_TRUE(single.int8_inputs().empty());
  const std::vector<std::string> inputs = int8.int8_inputs();
  EXPECT_EQ(inputs, read_by_convolutions_and_inner_products(f.prototxt));
  ASSERT_EQ(inputs.front(), "data");

  // The second size makes the same network adapt to a new input shape between observed passes.
  for (const auto& [h, w] : std::vector<std::pair<int, int>>{{96, 128}, {80, 64}}) {
    SCOPED_TRACE(fmt::format("{} x {}", w, h));
    const cv::Mat blob = random_input(h, w, 5);
    const observed_pass p = observe(int8, blob);
    EXPECT_EQ(p.order, inputs) << "each blob once per pass, in the order the layers run";
    // The outputs: the single-precision pass's.
    const caffe::net_outputs want = forward(single, blob);
    // The row counts must match before the norms below can be taken, and at least one region is
    // needed for the heads to be tested at all.
    ASSERT_EQ(p.outputs.rois.rows, want.rois.rows);
    ASSERT_GT(want.rois.rows, 0);
    // Exactly zero, without a tolerance: handing blobs on must not change the arithmetic.
    EXPECT_EQ(cv::norm(p.outputs.cls_prob, want.cls_prob, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(p.outputs.bbox_pred, want.bbox_pred, cv::NORM_INF), 0);
    // The trunk's blobs: OpenCV's values of the layers writing them last.
    EXPECT_EQ(cv::norm(p.values.at("data"), blob, cv::NORM_INF), 0);
    cv::dnn::Net& reference = opencv.dnn();
    for (const auto& name : inputs) {
      // The input was compared just above. Blobs whose names start with pool5 or fc belong to the
      // regions and are checked after this loop; rfind with position 0 is a starts-with test.
      if (name == "data" || name.rfind("pool5", 0) == 0 || name.rfind("fc", 0) == 0) continue;
      SCOPED_TRACE(name);
      reference.setInput(blob, "data");
      const float info[3] = {static_cast<float>(h), static_cast<float>(w), 1.0f};
      // cv::Mat has no constructor for const data, hence the cast. The header does not copy, so
      // info has to live until the forward call below is done.
      reference.setInput(cv::Mat(1, 3, CV_32F, const_cast<float*>(info)), "im_info");
      // OpenCV addresses outputs by layer. The ReLU works in place on the blob, so asking for its
      // layer gives the values the next layer reads; the convolution's own name would give those
      // before the ReLU.
      const cv::Mat want_blob = reference.forward("relu_" + name);
      const cv::Mat& got = p.values.at(name);
      ASSERT_EQ(got.total(), want_blob.total());
      // Both sides are flattened to one row, since only the values matter here; the element counts
      // were matched just before.
      EXPECT_LE(cv::norm(got.reshape(1, 1), want_blob.reshape(1, 1), cv::NORM_INF), 1e-4);
      // Keeps two blobs of zeros from passing as agreement.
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
    // A header over the stored weights, not a copy, of shape outputs x inputs. Transposed below,
    // it turns R x inputs into R x outputs.
    const cv::Mat wt(static_cast<int>(w6.blobs[0].shape[0]), static_cast<int>(w6.blobs[0].shape[1]), CV_32F,
                     const_cast<float*>(w6.blobs[0].data.data()));
    cv::Mat want_fc6 = pooled * wt.t();
    // The second blob, where present, is the bias: one value per output, repeated for each region.
    if (w6.blobs.size() > 1)
      want_fc6 += cv::repeat(cv::Mat(1, wt.rows, CV_32F, const_cast<float*>(w6.blobs[1].data.data())), pooled.rows, 1);
    // The observed fc6 is what cls_score reads, so the ReLU after fc6 has to be applied here as
    // well.
    want_fc6 = cv::max(want_fc6, 0);
    // Relative to the largest value, but never tighter than 1e-4, the bound that applies when the
    // largest value is below 1.
    EXPECT_LE(cv::norm(fc6, want_fc6, cv::NORM_INF), 1e-4 * std::max(1.0, cv::norm(want_fc6, cv::NORM_INF)));
  }
}


// ---------------------------------------------------------------- one layer

std::string relu(const std::string& blob, const std::string& params = "") {
  // Bottom and top are the same blob, so the ReLU is in place and can be folded into the layer
  // that writes the blob.
  return layer("relu_" + blob, "ReLU", blob, blob, params);
}

struct int8_case {
  std::string name;
  std::vector<int> input;  // N x C x H x W, values in [-2, 2]
  std::string layers;      // reading "data"
  std::vector<layer_weights> weights;
  std::string output;
  double tolerance;        // of the largest magnitude of the fp32 output
  // Ranges as a share of the blobs' largest magnitudes (below 1: values saturate).
  double range_share = 1;
  // Per convolution in order (fusions applied): input u8 (else s8), output
  // fp32, u8 or s8.
  std::vector<std::pair<bool, onednn::int8_output>> plan = {};
  // The layers with weights left in fp32 (name, type).
  std::vector<std::pair<std::string, std::string>> fp32 = {};
};

using out8 = onednn::int8_output;

// Prints the case's name in place of the bytes of a structure that holds whole weight blobs.
void PrintTo(const int8_case& c, std::ostream* os) { *os << c.name; }

// One 8-bit rounding of the input and the weights each costs about 1/255
// or 1/254 of their ranges; over a sum of products the errors partly
// cancel. One int8 layer stays within 2% of the largest output magnitude,
// two in a row within 3% (measured: at most 0.7% and 1.4%).
std::vector<int8_case> int8_cases() {
  std::vector<int8_case> c;
  // The input has negative values, so it is read as s8. The result leaves the sequence, so it
  // stays fp32.
  c.push_back({"conv_3x3_pad_1_bias_s8_input", {1, 5, 13, 17}, conv("c", "data", "num_output: 7 kernel_size: 3 pad: 1"),
               {conv_weights("c", 7, 5, 3, true, 1)}, "c", 0.02, 1, {{false, out8::fp32}}});
  // A kernel of 3 with dilation 2 spans 5 pixels, so padding 2 keeps the 19 x 14 size. There is no
  // bias to carry over into int8.
  c.push_back({"conv_no_bias", {1, 3, 19, 14}, conv("c", "data", "num_output: 8 kernel_size: 3 pad: 2 dilation: 2 bias_term: false"),
               {conv_weights("c", 8, 3, 3, false, 3)}, "c", 0.02, 1, {{false, out8::fp32}}});
  // With two groups each output reads 3 of the 6 input channels, so the weights are 4 x 3 x 3 x 3.
  // The output is 7 x 5: (15 - 3) / 2 + 1 and (11 - 3) / 2 + 1.
  c.push_back({"conv_groups_stride_2", {1, 6, 15, 11}, conv("c", "data", "num_output: 4 kernel_size: 3 stride: 2 group: 2"),
               {conv_weights("c", 4, 3, 3, true, 2)}, "c", 0.02, 1, {{false, out8::fp32}}});
  // Sixteen groups of one channel: each output channel has a single 3 x 3 filter.
  c.push_back({"conv_depthwise", {1, 16, 9, 9}, conv("c", "data", "num_output: 16 kernel_size: 3 pad: 1 group: 16"),
               {conv_weights("c", 16, 1, 3, true, 5)}, "c", 0.02, 1, {{false, out8::fp32}}});
  // The folded ReLU makes the output non-negative, yet it is still fp32, because the blob is given
  // out and not read by another int8 layer.
  c.push_back({"conv_relu_output", {1, 3, 11, 13}, conv("c", "data", "num_output: 32 kernel_size: 3 pad: 1") + relu("c"),
               {conv_weights("c", 32, 3, 3, true, 6)}, "c", 0.02, 1, {{false, out8::fp32}}});
  // After the ReLU nothing is below zero, so a can write u8 and spend the 8 bits on the positive
  // side. Its one reader, b, takes those values as they are.
  c.push_back({"conv_relu_conv_u8_between", {1, 4, 12, 15},
               conv("a", "data", "num_output: 16 kernel_size: 3 pad: 1") + relu("a") +
                   conv("b", "a", "num_output: 8 kernel_size: 3 stride: 2 pad: 1"),
               {conv_weights("a", 16, 4, 3, true, 7), conv_weights("b", 8, 16, 3, true, 8)}, "b", 0.03, 1,
               {{false, out8::u8}, {true, out8::fp32}}});
  // Max pooling picks values that are already there and makes no new ones, so the u8 values and
  // their scale hold on both sides of it.
  c.push_back({"conv_relu_max_pool_conv_u8_through_the_pooling", {1, 4, 16, 16},
               conv("a", "data", "num_output: 16 kernel_size: 3 pad: 1") + relu("a") +
                   layer("p", "Pooling", "a", "p", "pooling_param { pool: MAX kernel_size: 3 stride: 2 pad: 1 }") +
                   conv("b", "p", "num_output: 8 kernel_size: 3 pad: 1"),
               {conv_weights("a", 16, 4, 3, true, 9), conv_weights("b", 8, 16, 3, true, 10)}, "b", 0.03, 1,
               {{false, out8::u8}, {true, out8::fp32}}});
  // Averages fall between the quantised values, so a hands fp32 to the pooling and b quantises its
  // own input. That input is still u8, as the mean of non-negative values is non-negative.
  c.push_back({"conv_relu_average_pool_conv_fp32_between", {1, 4, 16, 16},
               conv("a", "data", "num_output: 16 kernel_size: 3 pad: 1") + relu("a") +
                   layer("p", "Pooling", "a", "p", "pooling_param { pool: AVE kernel_size: 2 stride: 2 }") +
                   conv("b", "p", "num_output: 8 kernel_size: 3 pad: 1"),
               {conv_weights("a", 16, 4, 3, true, 11), conv_weights("b", 8, 16, 3, true, 12)}, "b", 0.03, 1,
               {{false, out8::fp32}, {true, out8::fp32}}});
  // A slope of 0.1 lets negative values through, so the value between the two has to be signed.
  c.push_back({"conv_leaky_relu_conv_s8_between", {1, 4, 12, 15},
               conv("a", "data", "num_output: 16 kernel_size: 3 pad: 1") + relu("a", "relu_param { negative_slope: 0.1 }") +
                   conv("b", "a", "num_output: 8 kernel_size: 1"),
               {conv_weights("a", 16, 4, 3, true, 13), conv_weights("b", 8, 16, 1, true, 14)}, "b", 0.03, 1,
               {{false, out8::s8}, {false, out8::fp32}}});
  // Both readers of a are int8 convolutions, so a is written once as u8 and read twice. Their own
  // outputs go to the sum and are fp32.
  c.push_back({"conv_read_by_two_convs_and_given_out_stays_fp32", {1, 4, 12, 15},
               conv("a", "data", "num_output: 16 kernel_size: 3 pad: 1") + relu("a") +
                   conv("b", "a", "num_output: 8 kernel_size: 1") + conv("d", "a", "num_output: 8 kernel_size: 1") +
                   layer("s", "Eltwise", "b,d", "s"),
               {conv_weights("a", 16, 4, 3, true, 15), conv_weights("b", 8, 16, 1, true, 16),
                conv_weights("d", 8, 16, 1, true, 17)},
               "s", 0.03, 1, {{false, out8::u8}, {true, out8::fp32}, {true, out8::fp32}}});
  // The sum and its ReLU fold into b, which is why the plan has two entries. Blob a is read by
  // that sum as well as by b, so it is written in fp32; b still reads it as u8, since it comes
  // after a ReLU.
  c.push_back({"residual_sum_folded_into_the_conv", {1, 8, 10, 10},
               conv("a", "data", "num_output: 8 kernel_size: 3 pad: 1") + relu("a") +
                   conv("b", "a", "num_output: 8 kernel_size: 3 pad: 1") + layer("s", "Eltwise", "b,a", "s") + relu("s"),
               {conv_weights("a", 8, 8, 3, true, 18), conv_weights("b", 8, 8, 3, true, 19)}, "s", 0.03, 1,
               {{false, out8::fp32}, {true, out8::fp32}}});
  // Ranges at half the largest magnitudes: what lies beyond saturates, as
  // the fp32 layer on inputs clipped to the range gives it.
  // A Deconvolution has no int8 form: fp32, reading the convolution's fp32 output.
  c.push_back({"conv_then_deconvolution_in_fp32", {1, 3, 6, 5},
               conv("c", "data", "num_output: 16 kernel_size: 3 pad: 1") + relu("c") +
                   layer("up", "Deconvolution", "c", "up",
                         "convolution_param { num_output: 16 kernel_size: 4 stride: 2 pad: 1 group: 16 bias_term: false }"),
               {conv_weights("c", 16, 3, 3, true, 21), {"up", "Deconvolution", {bilinear_upsampling_weights(16, 4)}}}, "up",
               0.02, 1, {{false, out8::fp32}}, {{"up", "Deconvolution"}}});
  // The input reaches nearly 2, so half of that gives a range of about 1, and an input of 1.7
  // counts as about 1. The bias-carrying convolution is otherwise like the first case.
  c.push_back({"conv_saturating_beyond_the_range", {1, 5, 13, 17}, conv("c", "data", "num_output: 7 kernel_size: 3 pad: 1"),
               {conv_weights("c", 7, 5, 3, true, 20)}, "c", 0.02, 0.5, {{false, out8::fp32}}});
  return c;
}

// The layers as parsed, before any fusion, with the input that ranges and comparisons are made on.
struct loaded_layers {
  std::vector<onednn::parsed_layer> layers;
  cv::Mat input;
};

// The same definition goes to OpenCV, which supplies the weights, and to the scanner, which
// supplies the layers in order; the two are joined by layer name. Doubled braces are fmt's escape
// for the literal braces of the prototxt.
loaded_layers load_layers(const int8_case& lc, const temp_folder& tmp) {
  const std::string def = fmt::format(
      "name: \"one\"\ninput: \"data\"\ninput_shape {{ dim: {} dim: {} dim: {} dim: {} }}\n{}", lc.input[0],
      lc.input[1], lc.input[2], lc.input[3], lc.layers);
  const std::string proto = (tmp.path() / "one.prototxt").string(), model = (tmp.path() / "one.caffemodel").string();
  // The temporary stream is destroyed at the end of the statement, so the file is complete and
  // closed before OpenCV opens it.
  std::ofstream(proto) << def;
  write_caffemodel(model, "one", lc.weights);
  cv::dnn::Net cvnet = cv::dnn::readNetFromCaffe(proto, model);
  loaded_layers out;
  out.input = cv::Mat(lc.input, CV_32F);
  // A fixed seed, so the tests that load a case see the same input and derive the same ranges.
  cv::RNG(99).fill(out.input, cv::RNG::UNIFORM, -2.0, 2.0);
  const net_decl decl = scan_net_definition(def, proto);
  for (const auto& d : decl.layers) {
    const onednn::read_result r = onednn::read_parsed_layer(d, cvnet.getLayer(d.name));
    // Thrown, not asserted, because ASSERT macros work only in functions returning void. The
    // message names the layer and the reason.
    if (!r.layer) throw std::runtime_error("layer " + d.name + " not supported: " + r.unsupported->detail);
    out.layers.push_back(*r.layer);
  }
  return out;
}

// The largest magnitude of each blob the int8 convolutions read, in the
// fp32 sequence, times `share`.
int8_ranges ranges_of(const loaded_layers& c, double share) {
  int8_ranges r;
  // Reads the layers unfused. The blob names stay valid after fusion, as an in-place ReLU writes
  // to the name its convolution already uses.
  for (const auto& blob : onednn::int8_reads(c.layers, onednn::layer_kind::convolution)) {
    cv::Mat values = c.input;
    if (blob != "data") {
      // A sequence of its own for each blob, with that blob as its output, so the value is given
      // out in fp32 and not lost inside the run.
      onednn::primitive_sequence fp32(c.layers, "data", {blob});
      values = fp32.run(c.input).at(0).clone();
    }
    // The infinity norm takes magnitudes, so one number bounds both signs: values from -1.8 to 1.2
    // with a share of 1 give 1.8, and with 0.5 give 0.9.
    r.by_blob[blob] = static_cast<float>(share * cv::norm(values, cv::NORM_INF));
  }
  return r;
}

class OnednnInt8Layer : public ::testing::TestWithParam<int8_case> {};

TEST_P(OnednnInt8Layer, AgreesWithFp32WithinTheStatedTolerance) {
  if (!has_vnni()) GTEST_SKIP() << "no AVX512_VNNI on this processor";
  const int8_case& lc = GetParam();
  temp_folder tmp;
  const loaded_layers c = load_layers(lc, tmp);
  const int8_ranges ranges = ranges_of(c, lc.range_share);
  // The fp32 reference: on the input clipped to its range where values saturate.
  cv::Mat clipped = c.input.clone();
  // Clipping the input alone is enough: the one case with a share below 1 has a single
  // convolution, which reads "data".
  if (lc.range_share < 1) {
    const float r = ranges.by_blob.at("data");
    cv::min(clipped, r, clipped);
    cv::max(clipped, -r, clipped);
  }
  onednn::primitive_sequence fp32(c.layers, "data", {lc.output});
  const cv::Mat want = fp32.run(clipped).at(0).clone();
  onednn::primitive_sequence int8(c.layers, "data", {lc.output}, ranges);
  // Checked before running, as the choice is made when the sequence is built.
  EXPECT_EQ(int8.fp32_layers(), lc.fp32);
  const double scale = cv::norm(want, cv::NORM_INF);
  // The differences below are divided by this, and an output of zeros would prove nothing.
  ASSERT_GT(scale, 0);
  // The second pass runs on what the first one set up, and must stay within the same bound.
  for (int pass = 0; pass < 2; ++pass) {
    const cv::Mat got = int8.run(c.input).at(0);
    ASSERT_EQ(cv::dnn::shape(got), cv::dnn::shape(want));
    ASSERT_EQ(got.type(), CV_32F);
    const double diff = cv::norm(got, want, cv::NORM_INF) / scale;
    EXPECT_LE(diff, lc.tolerance) << "pass " << pass;
    EXPECT_GT(diff, 0) << "the int8 rounding happens";
    // Goes into the test report. The same key is written in both passes, so the last pass's figure
    // remains.
    RecordProperty("relative_difference", std::to_string(diff));
  }
}

// Checks the plan alone. No int8 primitive runs here, only the fp32 sequences that find the
// ranges, so there is no check for the processor's VNNI.
TEST_P(OnednnInt8Layer, QuantisesInputsAndOutputsAsPlanned) {
  const int8_case& lc = GetParam();
  temp_folder tmp;
  loaded_layers c = load_layers(lc, tmp);
  const int8_ranges ranges = ranges_of(c, lc.range_share);
  std::vector<onednn::parsed_layer> layers = c.layers;
  // Must come before planning: whether an output can be u8 depends on the ReLU folded into its
  // convolution, and whether it can be quantised at all depends on who still reads it.
  onednn::apply_fusions(layers);
  std::vector<std::pair<std::string, std::string>> left;
  // Writes the int8 description into the layers themselves and returns those with weights that
  // stay in fp32. The output blob is passed so that the layer writing it is planned to give fp32.
  for (const auto* l : onednn::plan_int8(layers, onednn::layer_kind::convolution, ranges, {lc.output}))
    left.emplace_back(l->name, l->type);
  EXPECT_EQ(left, lc.fp32);
  std::vector<std::pair<bool, onednn::int8_output>> got;
  for (const auto& l : layers)
    if (l.kind == onednn::layer_kind::convolution) {
      // Stops at a convolution without a description, which the next line would dereference.
      ASSERT_TRUE(l.int8) << l.name;
      got.emplace_back(l.int8->src_unsigned, l.int8->dst);
      // One weight scale per output channel, not one for the whole layer: 7 for the first case.
      EXPECT_EQ(l.int8->weight_scales.size(), static_cast<std::size_t>(l.conv.outputs));
      // A layer without bias has to keep an empty one, not a vector of zeros.
      EXPECT_EQ(l.int8->bias.size(), l.bias.empty() ? 0 : static_cast<std::size_t>(l.conv.outputs));
    }
  EXPECT_EQ(got, lc.plan);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OnednnInt8Layer, ::testing::ValuesIn(int8_cases()),
                         [](const auto& info) { return info.param.name; });


// ------------------------------------------------------ inner products

struct int8_rows_case {
  std::string name;
  bool non_negative_input;  // the rows' values in [0, 2], else [-2, 2]
  bool relu;                // a ReLU folded in
  bool bias;
  double range_share;       // below 1: values saturate
  double tolerance;         // of the largest magnitude of the fp32 output
};

void PrintTo(const int8_rows_case& c, std::ostream* os) { *os << c.name; }

// The heads' inner product on the regions' rows (R x C x h x w pooled
// regions in, R x N out) against the fp32 step, on inputs clipped to the
// range: within 2% of the largest output magnitude (measured: at most 0.6%).
class OnednnInt8Rows : public ::testing::TestWithParam<int8_rows_case> {};

// Builds the two row steps directly, without a sequence around them, so the difference measured is
// that of the inner product alone.
TEST_P(OnednnInt8Rows, AgreesWithTheFp32StepWithinTheStatedTolerance) {
  if (!has_vnni()) GTEST_SKIP() << "no AVX512_VNNI on this processor";
  const int8_rows_case& rc = GetParam();
  const int rows = 37, c = 16, side = 3, n = 24;
  // Weights are outputs x inputs, here 24 x 144, as each region has 16 * 3 * 3 values.
  layer_weights w{"ip", "InnerProduct", {random_blob({n, c * side * side}, 31)}};
  if (rc.bias) w.blobs.push_back(random_blob({n}, 32));
  // Serves here just as a carrier for load_layers, so plan and ranges keep their defaults. fmt
  // writes the bool as true or false, which is what the prototxt expects.
  int8_case lc{rc.name, {rows, c, side, side},
               layer("ip", "InnerProduct", "data", "ip",
                     fmt::format("inner_product_param {{ num_output: {} bias_term: {} }}", n, rc.bias)) +
                   (rc.relu ? relu("ip") : ""),
               {w}, "ip", rc.tolerance};
  temp_folder tmp;
  loaded_layers loaded = load_layers(lc, tmp);
  // A ReLU in the definition becomes a flag on the inner product. Either way one layer has to
  // remain, since the steps below are built from the first alone.
  onednn::fold_relus(loaded.layers, {onednn::layer_kind::inner_product});
  ASSERT_EQ(loaded.layers.size(), 1u);
  onednn::parsed_layer& l = loaded.layers[0];
  ASSERT_EQ(l.relu_after, rc.relu);
  cv::Mat input = loaded.input;
  // Folds [-2, 2] onto [0, 2], which allows the unsigned input form.
  if (rc.non_negative_input) input = cv::abs(input);
  // With a share of 0.4 and a largest input near 2, the range is about 0.8 and larger values
  // saturate.
  const float range = static_cast<float>(rc.range_share * cv::norm(input, cv::NORM_INF));
  cv::Mat clipped = cv::min(input, range);
  // The reference gets the input clipped on both sides, while the int8 step gets the unclipped one
  // and has to saturate by itself. On non-negative input this lower bound changes nothing.
  clipped = cv::max(clipped, -range);

  dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  const std::set<std::string> none;
  const onednn::row_setup setup{engine, stream, network_precision::fp32, none};
  // Copied before l receives its int8 description, so the reference step is built from a layer
  // without one.
  onednn::parsed_layer fp32_layer = l;
  const auto fp32 = onednn::inner_product_rows(fp32_layer, setup);
  // The steps' run asks for this work count; the test does not look at it.
  double macs = 0;
  const cv::Mat want = fp32->run({clipped}, macs).clone();
  // The last argument chooses u8 over s8. For a range of 2, u8 steps are 2 / 255 = 0.0078 wide and
  // s8 steps 4 / 254 = 0.0157.
  l.int8 = std::make_shared<const onednn::int8_layer>(onednn::int8_description(l, range, rc.non_negative_input));
  const auto int8 = onednn::int8_inner_product_rows(l, setup);
  const double scale = cv::norm(want, cv::NORM_INF);
  ASSERT_GT(scale, 0);
  for (int pass = 0; pass < 2; ++pass) {
    const cv::Mat got = int8->run({input}, macs);
    // The rows given in have to come back, 37 of them, whatever row count the step uses inside.
    ASSERT_EQ(got.rows, rows);
    ASSERT_EQ(got.cols, n);
    const double diff = cv::norm(got, want, cv::NORM_INF) / scale;
    EXPECT_LE(diff, rc.tolerance) << "pass " << pass;
    EXPECT_GT(diff, 0) << "the int8 rounding happens";
    RecordProperty("relative_difference", std::to_string(diff));
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, OnednnInt8Rows,
                         ::testing::Values(int8_rows_case{"s8_input_with_bias", false, false, true, 1, 0.02},
                                           int8_rows_case{"u8_input_with_bias", true, false, true, 1, 0.02},
                                           int8_rows_case{"u8_input_relu_folded", true, true, true, 1, 0.02},
                                           int8_rows_case{"s8_input_no_bias", false, false, false, 1, 0.02},
                                           int8_rows_case{"s8_input_saturating_beyond_the_range", false, false, true,
                                                          0.4, 0.02}),
                         [](const auto& info) { return info.param.name; });

// ------------------------------------------------------ whole networks

// The ranges forward_observed finds: each blob's largest magnitude over the passes.
int8_ranges observed_ranges(caffe::Net& net, const std::vector<cv::Mat>& inputs) {
  // An empty list of inputs gives empty ranges and does not touch the network, which one of the
  // checks further down makes use of.
  int8_ranges r;
  for (const cv::Mat& blob : inputs) {
    const observed_pass p = observe(net, blob);
    for (const auto& [name, values] : p.values) {
      // A name met for the first time is inserted with 0, so the maximum is right from the first
      // pass on.
      float& top = r.by_blob[name];
      top = std::max(top, static_cast<float>(cv::norm(values, cv::NORM_INF)));
    }
  }
  return r;
}

// Probabilities within 0.05, deltas within 5% of their largest magnitude,
// the same proposals: a pass of about ten int8 layers in a row on random
// weights (measured: at most 0.01 and 2.7%).
TEST(OnednnInt8Network, RunsCloseToFp32AfterUseInt8AndSaysWhatStaysFp32) {
  // Each shape goes through the whole sequence: observe in fp32, hand over the ranges, then run in
  // int8 beside an fp32 network built from the same files.
  if (!has_vnni()) GTEST_SKIP() << "no AVX512_VNNI on this processor";
  for (const classic_net_shape& shape : {tiny_net_shape(3), resnet_like_net_shape(), rfcn_net_shape()}) {
    SCOPED_TRACE(shape.name);
    temp_folder tmp;
    const net_files f = write_classic_net(shape, classic_net_weights(shape, 3), tmp.path().string());
    testing_support::log_capture log;
    caffe::Net single(f.prototxt, f.caffemodel, caffe::TEST);
    caffe::Net int8(f.prototxt, f.caffemodel, caffe::TEST, network_backend::automatic, network_precision::int8);
    const std::vector<cv::Mat> inputs{random_input(96, 128, 1), random_input(128, 96, 2)};
    // Has to precede use_int8, after which this network refuses to observe.
    const int8_ranges ranges = observed_ranges(int8, inputs);
    int8.use_int8(ranges);
    const auto said = [&](const std::string& line) { return std::count(log.lines.begin(), log.lines.end(), line); };
    EXPECT_EQ(said("network precision int8: convolutions and inner products on s8 weights and u8 or s8 inputs, "
                   "accumulating in s32"),
              1);
    // Heads with residual blocks are convolutions on the pooled regions and keep fp32. The message
    // must appear once, not once per pass or chunk.
    if (shape.res_blocks > 0) {
      // Convolutional heads run as region_heads, in fp32: each said once.
      EXPECT_EQ(said("network precision int8: layer 'res5a_branch2a' (Convolution) runs in fp32"), 1);
    } else {
      // R-FCN's convolutions on the features (conv_new, rfcn_cls, rfcn_bbox) run in the trunk, in int8.
      if (shape.rfcn_group > 0) {
        // The blob conv_new is the input of the layers after it, so finding it in this list shows
        // that they are int8 layers.
        const std::vector<std::string> inputs8 = int8.int8_inputs();
        EXPECT_NE(std::find(inputs8.begin(), inputs8.end(), "conv_new"), inputs8.end());
      }
      // Matches the start of the message for any layer, so no layer at all may be reported as left
      // in fp32.
      EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                              [](const std::string& l) { return l.rfind("network precision int8: layer '", 0) == 0; }),
                0);
    }
    // The second input took no part in finding the ranges, so values beyond them may saturate; the
    // bounds hold for it as well.
    for (const cv::Mat& blob : {inputs[0], random_input(80, 112, 3)}) {
      const caffe::net_outputs want = forward(single, blob);
      const caffe::net_outputs got = forward(int8, blob);
      ASSERT_EQ(got.rois.rows, want.rois.rows);
      ASSERT_GT(want.rois.rows, 0);
      EXPECT_LE(cv::norm(got.cls_prob, want.cls_prob, cv::NORM_INF), 0.05);
      EXPECT_GT(cv::norm(got.cls_prob, want.cls_prob, cv::NORM_INF), 0) << "int8 ran";
      // The key holds the input's width, 128 or 112, so the two inputs do not overwrite each
      // other's figures.
      RecordProperty(shape.name + "_" + std::to_string(blob.size[3]),
                     fmt::format("{} {}", cv::norm(got.cls_prob, want.cls_prob, cv::NORM_INF),
                                 cv::norm(got.bbox_pred, want.bbox_pred, cv::NORM_INF) /
                                     std::max(1e-3, cv::norm(want.bbox_pred, cv::NORM_INF))));
      EXPECT_LE(cv::norm(got.bbox_pred, want.bbox_pred, cv::NORM_INF),
                0.05 * std::max(1e-3, cv::norm(want.bbox_pred, cv::NORM_INF)));
    }
    // The same outputs pass after pass, and from another net given the same ranges.
    caffe::Net other(f.prototxt, f.caffemodel, caffe::TEST, network_backend::automatic, network_precision::int8);
    // Built from the same files and ranges but without having observed anything itself: the
    // results may depend on nothing else.
    other.use_int8(ranges);
    // The initialisers run from left to right, so again repeats once on the same network with no
    // other input in between.
    const caffe::net_outputs once = forward(int8, inputs[1]), again = forward(int8, inputs[1]),
                             elsewhere = forward(other, inputs[1]);
    for (const caffe::net_outputs* o : {&again, &elsewhere}) {
      ASSERT_EQ(o->rois.rows, once.rois.rows);
      EXPECT_EQ(cv::norm(once.rois, o->rois, cv::NORM_INF), 0);
      EXPECT_EQ(cv::norm(once.cls_prob, o->cls_prob, cv::NORM_INF), 0);
      EXPECT_EQ(cv::norm(once.bbox_pred, o->bbox_pred, cv::NORM_INF), 0);
    }
    // Observing is for the fp32 passes before it; the ranges are taken once.
    EXPECT_THROW(observe(int8, inputs[0]), std::logic_error);
    // The empty list matters: observing an fp32 network throws a logic_error too, so with an input
    // the exception could come from there. As written it can come only from the second use_int8.
    EXPECT_THROW(int8.use_int8(observed_ranges(single, {})), std::logic_error);
  }
}

// ------------------------------------------------------ refusals

TEST(OnednnInt8Refusals, RangesLackingABlobOrNotFiniteAboveZeroAreRefusedNamingTheBlob) {
  if (!has_vnni()) GTEST_SKIP() << "no AVX512_VNNI on this processor";
  temp_folder tmp;
  const classic_net_shape shape = tiny_net_shape(3);
  const net_files f = write_classic_net(shape, classic_net_weights(shape, 3), tmp.path().string());
  testing_support::log_capture log;
  caffe::Net net(f.prototxt, f.caffemodel, caffe::TEST, network_backend::automatic, network_precision::int8);
  // A range of 1 everywhere is merely valid, not measured. The network has to accept it and run;
  // how accurate it is goes unchecked.
  int8_ranges good;
  for (const auto& b : net.int8_inputs()) good.by_blob[b] = 1;
  struct refusal {
    std::string name, blob;
    float value;  // NaN: left out
    std::string words;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<refusal> cases{
      {"missing", "conv3", nan, "no range for blob 'conv3', which an int8 layer reads"},
      {"missing_in_the_heads", "fc6", nan, "no range for blob 'fc6', which an int8 layer reads"},
      {"zero", "conv2", 0, "the range 0 of blob 'conv2' is not a finite number above 0"},
      {"negative", "data", -1, "the range -1 of blob 'data' is not a finite number above 0"},
      {"infinite", "pool5", inf, "the range inf of blob 'pool5' is not a finite number above 0"},
      {"not_a_number", "conv1", -nan, "the range nan of blob 'conv1' is not a finite number above 0"},
  };
  // The cases share one network, so a refused set that was partly kept would disturb those after
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int8_ranges r = good;
    // The name decides the change, not the value: names starting with "missing" drop the blob,
    // "not_a_number" stores a NaN, and the others store the value given.
    if (c.name.rfind("missing", 0) == 0) r.by_blob.erase(c.blob);
    else if (c.name == "not_a_number") r.by_blob[c.blob] = nan;
    else r.by_blob[c.blob] = c.value;
    try {
      net.use_int8(r);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // The message has to name the definition file and the blob, so that a user can find the
      // faulty entry.
      EXPECT_NE(std::string(e.what()).find("network '" + f.prototxt + "': int8 ranges: " + c.words), std::string::npos)
          << e.what();
    }
  }
  // Refused ranges leave the net as it was: fp32, observing, ready for good ones.
  const cv::Mat blob = random_input(96, 128, 4);
  // Observing would throw had any of the refused sets switched the network to int8.
  EXPECT_NO_THROW(observe(net, blob));
  net.use_int8(good);
  EXPECT_GT(forward(net, blob).rois.rows, 0);
}

TEST(OnednnInt8Refusals, AnFp32NetRefusesRangesAndObserving) {
  temp_folder tmp;
  const classic_net_shape shape = tiny_net_shape(3);
  const net_files f = write_classic_net(shape, classic_net_weights(shape, 3), tmp.path().string());
  testing_support::log_capture log;
  caffe::Net net(f.prototxt, f.caffemodel, caffe::TEST);
  try {
    // Refused for the network's precision, before the lack of any range could matter, as the
    // expected words show.
    net.use_int8({});
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("int8 ranges given, but the network does not run in int8 (--precision fp32)"),
              std::string::npos)
        << e.what();
  }
  // Another exception type than above: observing an fp32 network is a misuse by the caller, not
  // bad data.
  EXPECT_THROW(observe(net, random_input(64, 64, 1)), std::logic_error);
}

// A net of the tiny shape, with a BNLL (which oneDNN does not run) in
// place of one ReLU when `unsupported`.
net_files tiny_net(const temp_folder& tmp, bool unsupported) {
  const classic_net_shape shape = tiny_net_shape(3);
  net_files f = write_classic_net(shape, classic_net_weights(shape, 3), tmp.path().string());
  if (unsupported) {
    std::ifstream in(f.prototxt);
    std::string def((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string relu = "name: \"relu_conv2\"\n  type: \"ReLU\"";
    // The text has to match the written definition exactly. If it is not found, replace throws
    // std::out_of_range, so the test cannot go on with an unchanged network.
    def.replace(def.find(relu), relu.size(), "name: \"relu_conv2\"\n  type: \"BNLL\"");
    std::ofstream(f.prototxt, std::ios::trunc) << def;
  }
  return f;
}

TEST(OnednnInt8Refusals, Int8OffTheOnednnBackEndOrInAGraphicsCardModeIsAnErrorSayingWhy) {
  struct refusal {
    std::string name;
    network_backend backend;
    bool unsupported;
    // Fragments searched for one by one, so the text between them, such as the path of the
    // temporary folder, is left open.
    std::vector<std::string> words;
  };
  const std::vector<refusal> cases = {
      {"opencv_asked_for", network_backend::opencv, false,
       {"--precision int8: ", "runs on OpenCV (--backend opencv), and int8 runs on the oneDNN back end only"}},
      {"auto_falling_back", network_backend::automatic, true,
       {"--precision int8: ", "layer 'relu_conv2' of type 'BNLL' is not supported", "int8 runs on the oneDNN back end only"}},
      {"onednn_cannot_run_it", network_backend::onednn, true,
       {"--precision int8: ", "layer 'relu_conv2' of type 'BNLL' is not supported"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_folder tmp;
    const net_files f = tiny_net(tmp, c.unsupported);
    testing_support::log_capture log;
    try {
      // The refusal comes from the constructor. In fp32 the automatic choice would move to OpenCV
      // with a log line; with int8 asked for, that would drop the requested precision, so it is an
      // error.
      caffe::Net net(f.prototxt, f.caffemodel, caffe::TEST, c.backend, network_precision::int8);
      ADD_FAILURE() << "int8 accepted";
    } catch (const std::runtime_error& e) {
      for (const auto& w : c.words) EXPECT_NE(std::string(e.what()).find(w), std::string::npos) << e.what();
    }
  }
  // The cases above hold on any processor; from here on an int8 network has to be built. A plain
  // return keeps the part already checked counted as passed, where a skip would hide it.
  if (!has_vnni()) return;
  temp_folder tmp;
  const net_files f = tiny_net(tmp, false);
  testing_support::log_capture log;
  caffe::Net net(f.prototxt, f.caffemodel, caffe::TEST, network_backend::automatic, network_precision::int8);
  // Set after construction, so the refusal has to come from the run itself. No ranges were given,
  // so it also applies while the network still computes in fp32.
  caffe::set_mode_gpu();
  // The first turn tries a plain pass, the second an observed one; both have to refuse with the
  // same words.
  for (int observed = 0; observed < 2; ++observed) {
    try {
      if (observed) observe(net, random_input(64, 64, 1));
      else forward(net, random_input(64, 64, 1));
      ADD_FAILURE() << "int8 ran in a graphics-card mode";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("--precision int8: network '" + f.prototxt +
                                           "' is asked to run in a graphics-card mode, which runs it on OpenCV; "
                                           "int8 runs on the processor only (--force_cpu 1)"),
                std::string::npos)
          << e.what();
    }
  }
  // The mode outlives the network, and later tests in the same process expect the processor. An
  // exception of another type above would skip this line.
  caffe::set_mode_cpu();
}

TEST(OnednnInt8Refusals, PrecisionNameReadsBack) {
  // Both directions are checked, so the name printed in messages is also the one accepted as an
  // option.
  EXPECT_EQ(network_precision_name(network_precision::int8), "int8");
  EXPECT_EQ(network_precision_named("int8"), network_precision::int8);
}

}  // namespace
}  // namespace odp
