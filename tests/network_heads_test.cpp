// The region heads run on the real proposals only: which networks qualify
// (the plan from the definition) and that the outputs equal OpenCV running
// the whole network on the padded rows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "case_name.h"
#include "network/caffe_net.h"
#include "network/heads_plan.h"
#include "network/im_detect.h"
#include "network/net_definition.h"
#include "network/proposal_layer.h"
#include "testkit/classic_net.h"
#include "temp_folder.h"

namespace odp {
namespace {

using testing_support::case_name;
using testing_support::read_all;
using testing_support::write_text;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string tiny_definition() { return classic_net_prototxt(tiny_net_shape(3)); }

TEST(PlanHeads, ClassicHeadsBecomeStepsInOrderFedByTheTrunkAndTheProposals) {
  const std::optional<heads_plan> plan =
      plan_heads(scan_net_definition(tiny_definition(), "tiny.prototxt"), "proposal");
  ASSERT_TRUE(plan);
  std::vector<std::string> layers;
  for (const auto& s : plan->steps) layers.push_back(s.layer);
  EXPECT_EQ(layers, (std::vector<std::string>{"roi_pool5", "fc6", "relu_fc6", "cls_score",
                                              "bbox_pred", "cls_prob"}));
  // The pooling reads the features as the trunk leaves them (after the
  // in-place ReLU) and the proposals.
  ASSERT_EQ(plan->trunk.size(), 1u);
  EXPECT_EQ(plan->trunk[0].layer, "relu_conv4");
  EXPECT_EQ(plan->steps[0].bottoms, (std::vector<int>{plan->trunk[0].slot, plan->rois_slot}));
  // Each step reads what the step before it wrote (in-place layers too).
  EXPECT_EQ(plan->steps[1].bottoms, (std::vector<int>{plan->steps[0].top}));
  EXPECT_EQ(plan->steps[2].bottoms, (std::vector<int>{plan->steps[1].top}));
  EXPECT_EQ(plan->steps[3].bottoms, (std::vector<int>{plan->steps[2].top}));
  EXPECT_EQ(plan->steps[4].bottoms, (std::vector<int>{plan->steps[2].top}));
  EXPECT_EQ(plan->bbox_pred_slot, plan->steps[4].top);
  EXPECT_EQ(plan->cls_prob_slot, plan->steps[5].top);
}

struct unplannable {
  const char* what;
  std::string definition;
};

class PlanHeadsRefuses : public ::testing::TestWithParam<unplannable> {};

TEST_P(PlanHeadsRefuses, HeadsThatCannotRunOnTheRealRowsAlone) {
  EXPECT_FALSE(plan_heads(scan_net_definition(GetParam().definition, "x.prototxt"), "proposal"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanHeadsRefuses,
    ::testing::Values(
        // A layer type whose rows are not known to be independent.
        unplannable{"convolution_in_heads",
                    replaced(tiny_definition(), "type: \"InnerProduct\"\n  bottom: \"pool5\"",
                             "type: \"Convolution\"\n  bottom: \"pool5\"")},
        // The heads read a network input.
        unplannable{"reads_im_info", replaced(tiny_definition(), "bottom: \"fc6\"\n  top: \"cls_score\"",
                                              "bottom: \"im_info\"\n  top: \"cls_score\"")},
        // The heads do not read the proposals at all.
        unplannable{"no_rois", replaced(tiny_definition(), "bottom: \"rois\"", "bottom: \"conv4\"")},
        // No layer of that name.
        unplannable{"no_proposal_layer", replaced(tiny_definition(), "name: 'proposal'", "name: 'other'")}),
    case_name());

// ---- the network: outputs against OpenCV's own run of the whole network

class HeadsOnRealRows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new testing_support::temp_folder;
    files = new net_files(
        write_classic_net(tiny_net_shape(3), classic_net_weights(tiny_net_shape(3), 7), tmp->path().string()));
  }
  static void TearDownTestSuite() {
    delete tmp;
    delete files;
  }
  static testing_support::temp_folder* tmp;
  static net_files* files;
};
testing_support::temp_folder* HeadsOnRealRows::tmp = nullptr;
net_files* HeadsOnRealRows::files = nullptr;

struct reference_outputs {
  cv::Mat rois, cls_prob, bbox_pred;
};

// OpenCV runs the whole network, the heads on every padded row; the real
// rows are the first ones.
reference_outputs whole_network(cv::dnn::Net& net, const std::vector<std::string>& names,
                                const cv::Mat& blob, const float info[3]) {
  net.setInput(blob, "data");
  net.setInput(cv::Mat(1, 3, CV_32F, const_cast<float*>(info)).clone(), "im_info");
  std::vector<cv::Mat> outs;
  net.forward(outs, names);
  const int real = dynamic_cast<const proposal_layer&>(*net.getLayer(names[0])).real_rows();
  return {outs[0].rowRange(0, real).clone(), outs[1].rowRange(0, real).clone(),
          outs[2].rowRange(0, real).clone()};
}

TEST_F(HeadsOnRealRows, GiveExactlyWhatThePaddedWholeNetworkGives) {
  // OpenCV's layers on the real rows against OpenCV's whole pass; the oneDNN
  // back end's agreement is network_onednn_test's.
  caffe::Net net(files->prototxt, files->caffemodel, caffe::TEST, network_backend::opencv);
  ASSERT_TRUE(net.heads_on_real_rows());
  register_proposal_layer();
  cv::dnn::Net whole = cv::dnn::readNetFromCaffe(files->prototxt, files->caffemodel);
  whole.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  whole.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);

  // Input sizes giving few proposals and the full 300, in changing order so
  // that the kept storage grows, shrinks and is reused.
  const std::vector<cv::Size> sizes{{64, 48}, {600, 800}, {48, 64}, {32, 32}, {600, 800}, {64, 48}};
  bool saw_few = false, saw_full = false;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    cv::Mat blob(std::vector<int>{1, 3, sizes[i].height, sizes[i].width}, CV_32F);
    cv::RNG(static_cast<int>(i) + 3).fill(blob, cv::RNG::UNIFORM, -100.0, 100.0);
    const float info[3] = {static_cast<float>(sizes[i].height), static_cast<float>(sizes[i].width), 1.0f};
    const reference_outputs want = whole_network(whole, net.output_layers(), blob, info);
    const caffe::net_outputs got = net.forward(blob, info);
    SCOPED_TRACE(testing::Message() << "input " << sizes[i] << ", " << want.rois.rows << " proposals");
    saw_few = saw_few || (want.rois.rows > 0 && want.rois.rows < 300);
    saw_full = saw_full || want.rois.rows == 300;
    ASSERT_EQ(got.rois.rows, want.rois.rows);
    ASSERT_EQ(got.cls_prob.size(), want.cls_prob.size());
    ASSERT_EQ(got.bbox_pred.size(), want.bbox_pred.size());
    if (want.rois.rows == 0) continue;
    EXPECT_EQ(cv::norm(got.rois, want.rois, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(got.cls_prob, want.cls_prob, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(got.bbox_pred, want.bbox_pred, cv::NORM_INF), 0.0);
  }
  EXPECT_TRUE(saw_few) << "no input gave fewer proposals than the padded 300";
  EXPECT_TRUE(saw_full) << "no input gave the full 300 proposals";
}

TEST_F(HeadsOnRealRows, LeakyReluHeadsRunInsideTheNetworkWithTheSameShapes) {
  // A leaky ReLU fused into the layer before it would be applied twice when
  // run again on its own, so such heads stay inside OpenCV's pass.
  const std::string def = replaced(read_all(files->prototxt), "name: \"relu_fc6\"\n  type: \"ReLU\"",
                                   "name: \"relu_fc6\"\n  type: \"ReLU\"\n  relu_param { negative_slope: 0.1 }");
  const std::string path = (tmp->path() / "leaky.prototxt").string();
  write_text(path, def);
  caffe::Net net(path, files->caffemodel, caffe::TEST, network_backend::opencv);
  EXPECT_FALSE(net.heads_on_real_rows());
  cv::Mat blob(std::vector<int>{1, 3, 64, 48}, CV_32F);
  cv::RNG(5).fill(blob, cv::RNG::UNIFORM, -100.0, 100.0);
  const float info[3] = {64, 48, 1};
  const caffe::net_outputs got = net.forward(blob, info);
  EXPECT_GT(got.rois.rows, 0);
  EXPECT_EQ(got.cls_prob.size(), cv::Size(3, got.rois.rows));
  EXPECT_EQ(got.bbox_pred.size(), cv::Size(12, got.rois.rows));
}

}  // namespace
}  // namespace odp
