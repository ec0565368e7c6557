// The region heads run on the real proposals only: which networks qualify
// (the cut from the definition) and that the outputs equal OpenCV running
// the whole network on the padded rows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>

#include "case_name.h"
#include "network/caffe_net.h"
#include "network/regions/proposal_cut.h"
#include "network/im_detect.h"
#include "network/files/net_definition.h"
#include "network/regions/proposal_layer.h"
#include "testkit/classic_net.h"
#include "temp_folder.h"
#include "text_edit.h"

namespace odp {
namespace {

using testing_support::case_name;
using testing_support::read_all;
using testing_support::replaced;
using testing_support::write_text;

// Text of the three-class network the planning cases start from. The edits below search for pieces
// of it, so those pieces must quote its spacing and line breaks exactly.
std::string tiny_definition() { return classic_net_prototxt(tiny_net_shape(3)); }

TEST(CutHeads, CutsTheClassicNetworkIntoATrunkAndHeadsFedByTheFeaturesAndTheProposals) {
  const std::string text = tiny_definition();
  const heads_cut_result split = cut_heads(scan_net_definition(text, "tiny.prototxt"), text, "proposal");
  ASSERT_TRUE(split.cut) << split.reason;
  const heads_cut& cut = *split.cut;
  EXPECT_EQ(cut.layers, (std::vector<std::string>{"roi_pool5", "fc6", "relu_fc6", "cls_score",
                                                   "bbox_pred", "cls_prob"}));
  // The pooling reads the features as the trunk leaves them (after the
  // in-place ReLU) and the proposals.
  ASSERT_EQ(cut.inputs.size(), 2u);
  EXPECT_EQ(cut.inputs[0].blob, "conv4");
  EXPECT_EQ(cut.inputs[0].layer, "relu_conv4");
  EXPECT_EQ(cut.inputs[0].output, 0);
  EXPECT_EQ(cut.inputs[1].blob, "rois");
  EXPECT_EQ(cut.inputs[1].layer, "proposal");
  EXPECT_EQ(cut.cls_prob_layer, "cls_prob");
  EXPECT_EQ(cut.bbox_pred_layer, "bbox_pred");
  // Each part is a definition of its own: the trunk ends with the proposal
  // step, the heads declare their inputs.
  const net_decl trunk = scan_net_definition(cut.trunk_definition, "trunk");
  ASSERT_FALSE(trunk.layers.empty());
  EXPECT_EQ(trunk.layers.back().name, "proposal");
  EXPECT_EQ(trunk.inputs, (std::vector<std::string>{"data", "im_info"}));
  const net_decl heads = scan_net_definition(cut.heads_definition, "heads");
  EXPECT_EQ(heads.inputs, (std::vector<std::string>{"conv4", "rois"}));
  ASSERT_EQ(heads.layers.size(), cut.layers.size());
  for (std::size_t i = 0; i < heads.layers.size(); ++i) EXPECT_EQ(heads.layers[i].name, cut.layers[i]);
}

struct cuttable {
  const char* what;
  std::string definition;
  std::vector<std::string> inputs;  // of the heads, in order
};

class CutHeadsAccepts : public ::testing::TestWithParam<cuttable> {};

TEST_P(CutHeadsAccepts, HeadsOfAnyLayerTypeReadingAnyTrunkBlob) {
  const auto& c = GetParam();
  const heads_cut_result split = cut_heads(scan_net_definition(c.definition, "x.prototxt"), c.definition, "proposal");
  ASSERT_TRUE(split.cut) << split.reason;
  std::vector<std::string> inputs;
  for (const auto& in : split.cut->inputs) inputs.push_back(in.blob);
  EXPECT_EQ(inputs, c.inputs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutHeadsAccepts,
    ::testing::Values(
        cuttable{"convolution_in_heads",
                  replaced(tiny_definition(), "type: \"InnerProduct\"\n  bottom: \"pool5\"",
                           "type: \"Convolution\"\n  bottom: \"pool5\""),
                  {"conv4", "rois"}},
        cuttable{"reads_im_info",
                  replaced(tiny_definition(), "bottom: \"fc6\"\n  top: \"cls_score\"",
                           "bottom: \"im_info\"\n  top: \"cls_score\""),
                  {"conv4", "rois", "im_info"}}),
    case_name());

struct uncuttable {
  const char* what;
  std::string definition;
  // Matched as a part of the reason given, not as the whole text.
  std::string reason;
};

class CutHeadsRefuses : public ::testing::TestWithParam<uncuttable> {};

TEST_P(CutHeadsRefuses, HeadsThatCannotRunOnTheRealRowsAlone) {
  const auto& c = GetParam();
  const heads_cut_result split = cut_heads(scan_net_definition(c.definition, "x.prototxt"), c.definition, "proposal");
  EXPECT_FALSE(split.cut);
  EXPECT_NE(split.reason.find(c.reason), std::string::npos) << split.reason;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutHeadsRefuses,
    ::testing::Values(
        // The heads do not read the proposals at all.
        uncuttable{"no_rois", replaced(tiny_definition(), "bottom: \"rois\"", "bottom: \"conv4\""),
                    "read no output of the proposal step"},
        // No layer of that name.
        uncuttable{"no_proposal_layer", replaced(tiny_definition(), "name: 'proposal'", "name: 'other'"),
                    "no layer 'proposal'"}),
    case_name());

// ---- the network: outputs against OpenCV's own run of the whole network

class HeadsOnRealRows : public ::testing::Test {
 protected:
  // The network is written once and shared by the tests of the suite. The files lie inside tmp, so
  // the folder has to exist first and live as long as they are used.
  static void SetUpTestSuite() {
    tmp = new testing_support::temp_folder;
    files = new net_files(
        write_classic_net(tiny_net_shape(3), classic_net_weights(tiny_net_shape(3), 7), tmp->path().string()));
  }
  // Deleting here ends the folder's life with the suite and not during static destruction at
  // program exit.
  static void TearDownTestSuite() {
    delete tmp;
    delete files;
  }
  static testing_support::temp_folder* tmp;
  static net_files* files;
};
testing_support::temp_folder* HeadsOnRealRows::tmp = nullptr;
net_files* HeadsOnRealRows::files = nullptr;

// One row per real proposal in each matrix, with the padding rows already cut off.
struct reference_outputs {
  cv::Mat rois, cls_prob, bbox_pred;
};

// OpenCV runs the whole network, the heads on every padded row; the real
// rows are the first ones.
reference_outputs whole_network(cv::dnn::Net& net, const std::vector<std::string>& names,
                                const cv::Mat& blob, const float info[3]) {
  net.setInput(blob, "data");
  // The cv::Mat constructor wraps the array without copying and wants a non-const pointer, hence
  // the cast. The clone gives the network storage of its own, so nothing points at the caller's
  // array and the array is not written to.
  net.setInput(cv::Mat(1, 3, CV_32F, const_cast<float*>(info)).clone(), "im_info");
  std::vector<cv::Mat> outs;
  net.forward(outs, names);
  // names[0] has to be the proposal layer; for a layer of another class the reference cast throws
  // std::bad_cast. The count belongs to the pass just run, so it is read after forward.
  const int real = dynamic_cast<const proposal_layer&>(*net.getLayer(names[0])).real_rows();
  // The outputs come in the order of names: rois, cls_prob, bbox_pred. rowRange is only a view,
  // and the clones keep the values when the network runs again.
  return {outs[0].rowRange(0, real).clone(), outs[1].rowRange(0, real).clone(),
          outs[2].rowRange(0, real).clone()};
}

TEST_F(HeadsOnRealRows, GiveExactlyWhatThePaddedWholeNetworkGives) {
  // OpenCV's heads network against OpenCV's whole pass; the oneDNN back
  // end's agreement is network_onednn_test's.
  caffe::Net net(files->prototxt, files->caffemodel, caffe::TEST, network_backend::opencv);
  // Without this check the test could pass with the heads still running on the padded rows, and
  // the comparison would prove nothing about the split.
  ASSERT_TRUE(net.heads_on_real_rows());
  // Has to come before the network is read: whole_network casts the proposal step to
  // proposal_layer, so OpenCV must build that class for it.
  register_proposal_layer();
  cv::dnn::Net whole = cv::dnn::readNetFromCaffe(files->prototxt, files->caffemodel);
  // Keeps the reference on OpenCV's own processor code. The comparisons below ask for a difference
  // of exactly 0.0, which another implementation could miss by rounding alone.
  whole.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  whole.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);

  // Input sizes giving few proposals and the full 300, in changing order so
  // that the kept storage grows, shrinks and is reused.
  const std::vector<cv::Size> sizes{{64, 48}, {600, 800}, {48, 64}, {32, 32}, {600, 800}, {64, 48}};
  // Record which kinds of input really occurred, so the test fails at the end if the sizes stop
  // covering both.
  bool saw_few = false, saw_full = false;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The blob is ordered batch, channels, height, width, while cv::Size names the width first:
    // the size {64, 48} becomes 1 x 3 x 48 x 64.
    cv::Mat blob(std::vector<int>{1, 3, sizes[i].height, sizes[i].width}, CV_32F);
    // The seed follows the position, so the two 600 x 800 inputs hold different values (seeds 4
    // and 7) and a result left over from the first would show in the second.
    cv::RNG(static_cast<int>(i) + 3).fill(blob, cv::RNG::UNIFORM, -100.0, 100.0);
    const float info[3] = {static_cast<float>(sizes[i].height), static_cast<float>(sizes[i].width), 1.0f};
    const reference_outputs want = whole_network(whole, net.output_layers(), blob, info);
    const caffe::net_outputs got = net.forward(blob, info);
    SCOPED_TRACE(testing::Message() << "input " << sizes[i] << ", " << want.rois.rows << " proposals");
    saw_few = saw_few || (want.rois.rows > 0 && want.rois.rows < 300);
    saw_full = saw_full || want.rois.rows == 300;
    // Sizes are asserted first because cv::norm throws on arrays of different sizes.
    ASSERT_EQ(got.rois.rows, want.rois.rows);
    ASSERT_EQ(got.cls_prob.size(), want.cls_prob.size());
    ASSERT_EQ(got.bbox_pred.size(), want.bbox_pred.size());
    // With no proposals the matching sizes are all there is to check; such an input sets neither
    // flag.
    if (want.rois.rows == 0) continue;
    // NORM_INF is the largest absolute difference, so one differing value is enough to fail.
    EXPECT_EQ(cv::norm(got.rois, want.rois, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(got.cls_prob, want.cls_prob, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(got.bbox_pred, want.bbox_pred, cv::NORM_INF), 0.0);
  }
  EXPECT_TRUE(saw_few) << "no input gave fewer proposals than the padded 300";
  EXPECT_TRUE(saw_full) << "no input gave the full 300 proposals";
}

TEST_F(HeadsOnRealRows, LeakyReluHeadsGiveWhatTheWholeNetworkGives) {
  // OpenCV fuses a leaky ReLU into the layer before it; the heads network
  // does the same fusion of its own.
  const std::string def = replaced(read_all(files->prototxt), "name: \"relu_fc6\"\n  type: \"ReLU\"",
                                   "name: \"relu_fc6\"\n  type: \"ReLU\"\n  relu_param { negative_slope: 0.1 }");
  // Written under its own name beside the shared definition, which the other test still reads. The
  // weights file is used unchanged, since a slope adds no weights.
  const std::string path = (tmp->path() / "leaky.prototxt").string();
  write_text(path, def);
  caffe::Net net(path, files->caffemodel, caffe::TEST, network_backend::opencv);
  EXPECT_TRUE(net.heads_on_real_rows());
  register_proposal_layer();
  cv::dnn::Net whole = cv::dnn::readNetFromCaffe(path, files->caffemodel);
  cv::Mat blob(std::vector<int>{1, 3, 64, 48}, CV_32F);
  cv::RNG(5).fill(blob, cv::RNG::UNIFORM, -100.0, 100.0);
  const float info[3] = {64, 48, 1};
  const reference_outputs want = whole_network(whole, net.output_layers(), blob, info);
  const caffe::net_outputs got = net.forward(blob, info);
  // Guards against a comparison of empty outputs, which would say nothing about the fused layer.
  ASSERT_GT(want.rois.rows, 0);
  ASSERT_EQ(got.rois.rows, want.rois.rows);
  EXPECT_EQ(cv::norm(got.cls_prob, want.cls_prob, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(got.bbox_pred, want.bbox_pred, cv::NORM_INF), 0.0);
}

struct rows_case {
  const char* what;
  int pre_nms_top_n;  // candidates kept before the suppression (no suppression here)
  cv::Size input;
  int rows;           // real proposals that gives
};

class ConvolutionalHeads : public ::testing::TestWithParam<rows_case> {};

// A ResNet-style head (convolutions, BatchNorm, Scale, Eltwise, pooling on
// the pooled regions) run on exactly the real rows gives what OpenCV's
// whole pass gives on the padded rows.
TEST_P(ConvolutionalHeads, OnTheRealRowsGiveWhatTheWholePaddedPassGives) {
  const rows_case& c = GetParam();
  testing_support::temp_folder tmp;
  classic_net_shape shape = tiny_net_shape(3);
  shape.name = "resnet_like";
  shape.pooled = 6;
  // With no fully connected layers, the residual blocks set below make up the head.
  shape.fc.clear();
  shape.res_blocks = 2;
  shape.res_mid = 8;
  shape.res_out = 32;
  // This form of the layer carries a proposal_param, which the edit below extends with the
  // proposal counts.
  shape.proposal_type = true;
  const net_files f = write_classic_net(shape, classic_net_weights(shape, 3), tmp.path().string());
  // At nms_thresh 1.0 no overlap is above the threshold, so the limit before suppression decides
  // the number of proposals, up to 300: a limit of 7 gives 7 rows, one of 6000 gives 300. The
  // doubled braces are fmt's escape for single ones.
  write_text(f.prototxt,
             replaced(read_all(f.prototxt), "proposal_param { feat_stride: 16 }",
                      fmt::format("proposal_param {{ feat_stride: 16 pre_nms_topn: {} post_nms_topn: 300 "
                                  "nms_thresh: 1.0 }}",
                                  c.pre_nms_top_n)));
  caffe::Net net(f.prototxt, f.caffemodel, caffe::TEST, network_backend::opencv);
  ASSERT_TRUE(net.heads_on_real_rows());
  register_proposal_layer();
  cv::dnn::Net whole = cv::dnn::readNetFromCaffe(f.prototxt, f.caffemodel);
  cv::Mat blob(std::vector<int>{1, 3, c.input.height, c.input.width}, CV_32F);
  cv::RNG(c.rows + 1).fill(blob, cv::RNG::UNIFORM, -100.0, 100.0);
  const float info[3] = {static_cast<float>(c.input.height), static_cast<float>(c.input.width), 1.0f};
  const reference_outputs want = whole_network(whole, net.output_layers(), blob, info);
  const caffe::net_outputs got = net.forward(blob, info);
  // The reference is held to the expected count first; if it fails, the input no longer gives the
  // case its rows, whatever the split network does.
  ASSERT_EQ(want.rois.rows, c.rows);
  ASSERT_EQ(got.rois.rows, c.rows);
  if (c.rows == 0) return;  // the trunk alone ran
  // cv::Size takes columns first: 3 scores per row, and 4 x 3 = 12 box values in the next check.
  ASSERT_EQ(got.cls_prob.size(), cv::Size(3, c.rows));
  ASSERT_EQ(got.bbox_pred.size(), cv::Size(12, c.rows));
  EXPECT_EQ(cv::norm(got.rois, want.rois, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(got.cls_prob, want.cls_prob, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(got.bbox_pred, want.bbox_pred, cv::NORM_INF), 0.0);
}

// The expected values fit the larger of the row count and threads / 2 + 1 in whole numbers: 16
// threads give 9, 15 give 8, and both 1 and 0 threads give 1. Thirty rows are already above 9 and
// stay 30.
TEST(HeadsRows, RealRowsPaddedToMoreThanHalfTheThreads) {
  EXPECT_EQ(caffe::heads_rows(1, 16), 9);
  EXPECT_EQ(caffe::heads_rows(8, 15), 8);
  EXPECT_EQ(caffe::heads_rows(30, 16), 30);
  EXPECT_EQ(caffe::heads_rows(1, 1), 1);
  EXPECT_EQ(caffe::heads_rows(1, 0), 1);
}

// In rows_0 the small input and not the limit leaves no proposals. At 320 x 240 the limits 1, 7
// and 30 decide the count, and in the last case the cap of 300 does.
INSTANTIATE_TEST_SUITE_P(Rows, ConvolutionalHeads,
                         ::testing::Values(rows_case{"rows_0", 6000, {12, 12}, 0},
                                           rows_case{"rows_1", 1, {320, 240}, 1},
                                           rows_case{"rows_7", 7, {320, 240}, 7},
                                           rows_case{"rows_30", 30, {320, 240}, 30},
                                           rows_case{"rows_300", 6000, {320, 240}, 300}),
                         case_name());

}  // namespace
}  // namespace odp
