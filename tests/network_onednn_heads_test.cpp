// The oneDNN back end's region heads with convolutions (ResNet-style heads
// on ROIPooling, R-FCN-style heads on PSROIPooling) against OpenCV's back
// end, the chunks of rows they run in, and the head forms that fall back.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "case_name.h"
#include "log_capture.h"
#include "network/caffe_net.h"
#include "network/onednn/region_heads.h"
#include "network/onednn/dnnl_net.h"
#include "temp_folder.h"
#include "text_edit.h"
#include "testkit/classic_net.h"

namespace odp {
namespace {

using testing_support::case_name;
using testing_support::read_all;
using testing_support::replaced;
using testing_support::write_text;

// ------------------------------------------------------------ row chunks

struct chunks_case {
  const char* what;
  // The largest number of rows one chunk may take. The cases use 64 and 8; the test after them
  // shows 12 and 0 refused.
  int rows, chunk;
  // Each entry is the first row, the number of real rows and the row count they are padded to:
  // {256, 44, 48} is 44 rows from row 256 on, run as 48.
  std::vector<onednn::row_chunk> want;
};

class RowChunks : public ::testing::TestWithParam<chunks_case> {};

TEST_P(RowChunks, SplitTheRegionsIntoChunksPaddedToFewRowCounts) {
  const chunks_case& c = GetParam();
  EXPECT_EQ(onednn::row_chunks(c.rows, c.chunk), c.want);
}

// Full chunks come first and the rest is rounded up to the next bucket. For 300 rows in chunks of
// 64, four chunks cover rows 0 to 255 and the 44 left are padded to 48. For 65 rows the single one
// left keeps a bucket of 1. Zero rows give an empty list, not a chunk of padding.
INSTANTIATE_TEST_SUITE_P(
    Counts, RowChunks,
    ::testing::Values(chunks_case{"none", 0, 64, {}}, chunks_case{"one", 1, 64, {{0, 1, 1}}},
                      chunks_case{"three_to_four", 3, 64, {{0, 3, 4}}},
                      chunks_case{"seven_to_eight", 7, 64, {{0, 7, 8}}},
                      chunks_case{"nine_to_sixteen", 9, 64, {{0, 9, 16}}},
                      chunks_case{"one_whole_chunk", 64, 64, {{0, 64, 64}}},
                      chunks_case{"two_chunks_the_last_of_one_row", 65, 64, {{0, 64, 64}, {64, 1, 1}}},
                      chunks_case{"three_hundred", 300, 64,
                                  {{0, 64, 64}, {64, 64, 64}, {128, 64, 64}, {192, 64, 64}, {256, 44, 48}}},
                      chunks_case{"chunk_of_eight", 20, 8, {{0, 8, 8}, {8, 8, 8}, {16, 4, 4}}}),
    case_name());

TEST(RowChunks, EveryRowCountIsABucketAndBadChunksAreRefused) {
  // Powers of two up to 8, then steps of 8 up to the chunk size. So a chunk carries at most 7
  // padding rows (9 rows go to 16), while chunks of up to 64 rows come in eleven shapes.
  EXPECT_EQ(onednn::row_buckets(64), (std::vector<int>{1, 2, 4, 8, 16, 24, 32, 40, 48, 56, 64}));
  // The range takes in no rows, part of a chunk, exact multiples, and three full chunks with 8
  // rows over (200 = 3 * 64 + 8).
  for (int rows = 0; rows <= 200; ++rows) {
    const std::vector<int> buckets = onednn::row_buckets(64);
    int covered = 0;
    for (const auto& c : onednn::row_chunks(rows, 64)) {
      // An offset equal to the rows counted so far means the chunks come in order, without gap or
      // overlap.
      EXPECT_EQ(c.offset, covered);
      EXPECT_NE(std::find(buckets.begin(), buckets.end(), c.bucket), buckets.end()) << rows;
      EXPECT_GE(c.bucket, c.rows);
      covered += c.rows;
    }
    // Catches a lost tail, which the offset check inside the loop cannot see.
    EXPECT_EQ(covered, rows);
  }
  // 12 is not among the bucket sizes, a chunk of 0 would never advance, and a negative row count
  // has no meaning. All three must throw and not be rounded to something usable.
  EXPECT_THROW(onednn::row_chunks(10, 12), std::invalid_argument);
  EXPECT_THROW(onednn::row_chunks(10, 0), std::invalid_argument);
  EXPECT_THROW(onednn::row_chunks(-1, 64), std::invalid_argument);
}

// ------------------------------------------------- whole networks, by rows

struct heads_case {
  const char* what;
  classic_net_shape shape;
  int pre_nms_top_n;  // candidates kept before the suppression (none here)
  int rows;           // the real rows that gives on the large input
  // Expected width of bbox_pred: 12 is four deltas for each of the three classes, 8 is two sets of
  // four, not one per class.
  int bbox_columns;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const heads_case& c, std::ostream* os) { *os << c.what; }

// The network with the proposal step keeping `pre_nms_top_n` candidates
// and no suppression.
net_files write_net(const classic_net_shape& base, int pre_nms_top_n, const std::string& dir) {
  // Works on a copy, so the caller's shape, which is also the test parameter, keeps its own
  // proposal setting.
  classic_net_shape shape = base;
  shape.proposal_type = true;
  const net_files f = write_classic_net(shape, classic_net_weights(shape, 3), dir);
  // No overlap ratio exceeds 1.0, so that threshold suppresses nothing and the row count follows
  // from the two limits alone: 7 candidates give 7 rows, 6000 are cut to 300.
  write_text(f.prototxt, replaced(read_all(f.prototxt), "proposal_param { feat_stride: 16 }",
                                  fmt::format("proposal_param {{ feat_stride: 16 pre_nms_topn: {} post_nms_topn: 300 "
                                              "nms_thresh: 1.0 }}",
                                              pre_nms_top_n)));
  return f;
}

class OnednnConvolutionalHeads : public ::testing::TestWithParam<heads_case> {};

// Class probabilities within 1e-4, deltas within 1e-4 of their largest
// magnitude, the same proposals; the large input gives the case's rows,
// the small one none, in turn, so that kept primitives are reused.
TEST_P(OnednnConvolutionalHeads, AgreeWithOpenCVsBackEndOnTheRealRows) {
  const heads_case& c = GetParam();
  testing_support::temp_folder tmp;
  const net_files f = write_net(c.shape, c.pre_nms_top_n, tmp.path().string());
  // Has to exist before the network is built, since the line counted below is logged during
  // construction.
  testing_support::log_capture log;
  caffe::Net fast(f.prototxt, f.caffemodel, caffe::TEST, network_backend::onednn);
  EXPECT_TRUE(fast.runs_on_onednn());
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "network runs on oneDNN"), 1);
  caffe::Net reference(f.prototxt, f.caffemodel, caffe::TEST, network_backend::opencv);
  // The mode belongs to no single network, and a graphics-card mode would run the network on
  // OpenCV, leaving nothing to compare.
  caffe::set_mode_cpu();
  const std::vector<std::pair<cv::Size, int>> inputs{
      {{320, 240}, c.rows}, {{12, 12}, 0}, {{320, 240}, c.rows}};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& [size, rows] = inputs[i];
    cv::Mat blob(std::vector<int>{1, 3, size.height, size.width}, CV_32F);
    // Passes 0 and 2 get seed 5 and the same size, hence the same blob; pass 1 gets seed 6. A
    // mismatch in pass 2 alone therefore points at state kept from the passes before.
    cv::RNG(static_cast<int>(i % 2) + 5).fill(blob, cv::RNG::UNIFORM, -1.0, 1.0);
    const float info[3] = {static_cast<float>(size.height), static_cast<float>(size.width), 1.0f};
    SCOPED_TRACE(testing::Message() << "input " << size << ", pass " << i);
    const caffe::net_outputs want = reference.forward(blob, info);
    const caffe::net_outputs got = fast.forward(blob, info);
    // The reference is held to the expected count too, so two back ends agreeing on a wrong number
    // of regions still fail. These are ASSERTs because the norms below need equal sizes.
    ASSERT_EQ(want.rois.rows, rows);
    ASSERT_EQ(got.rois.rows, rows);
    ASSERT_EQ(got.cls_prob.rows, rows);
    ASSERT_EQ(got.bbox_pred.rows, rows);
    if (rows == 0) continue;
    ASSERT_EQ(got.cls_prob.size(), cv::Size(3, rows));
    ASSERT_EQ(got.bbox_pred.size(), cv::Size(c.bbox_columns, rows));
    // Regions are in input pixels, hence a looser bound than for probabilities.
    EXPECT_LE(cv::norm(got.rois, want.rois, cv::NORM_INF), 1e-2);
    EXPECT_LE(cv::norm(got.cls_prob, want.cls_prob, cv::NORM_INF), 1e-4);
    // The floor of 1e-3 keeps the bound above zero when the deltas are tiny. With a largest delta
    // of 0.5 the bound is 5e-5.
    EXPECT_LE(cv::norm(got.bbox_pred, want.bbox_pred, cv::NORM_INF),
              1e-4 * std::max(1e-3, cv::norm(want.bbox_pred, cv::NORM_INF)));
    // The rows differ from each other: the heads did not give one row for all.
    EXPECT_GT(cv::norm(got.cls_prob.row(0), got.cls_prob.row(rows - 1), cv::NORM_INF), rows > 1 ? 1e-6 : -1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OnednnConvolutionalHeads,
    ::testing::Values(heads_case{"resnet_rows_1", resnet_like_net_shape(), 1, 1, 12},
                      heads_case{"resnet_rows_7", resnet_like_net_shape(), 7, 7, 12},
                      heads_case{"resnet_rows_300", resnet_like_net_shape(), 6000, 300, 12},
                      heads_case{"rfcn_rows_1", rfcn_net_shape(3, 3), 1, 1, 8},
                      heads_case{"rfcn_rows_7", rfcn_net_shape(3, 3), 7, 7, 8},
                      heads_case{"rfcn_rows_300", rfcn_net_shape(3, 3), 6000, 300, 8},
                      heads_case{"rfcn_group_1_rows_300", rfcn_net_shape(3, 1), 6000, 300, 8}),
    case_name());

// In bf16 the heads' convolutions run on bfloat16 too: on fp32's regions,
// probabilities within 0.02 of fp32's and deltas within 1/64 of their
// largest magnitude, as on the sample model.
TEST(OnednnConvolutionalHeadsBf16, OnTheSameRegionsAreCloseToFp32) {
  if (!onednn::processor_has_bf16()) GTEST_SKIP() << "no AVX512_BF16 on this processor";
  for (const classic_net_shape& shape : {resnet_like_net_shape(), rfcn_net_shape(3, 3)}) {
    SCOPED_TRACE(shape.name);
    testing_support::temp_folder tmp;
    const net_files f = write_net(shape, 6000, tmp.path().string());
    caffe::Net half(f.prototxt, f.caffemodel, caffe::TEST, network_backend::onednn, network_precision::bf16);
    caffe::Net single(f.prototxt, f.caffemodel, caffe::TEST, network_backend::onednn);
    // These refer into the two networks, which must stay alive as long as they are used.
    onednn::dnnl_net& h = *half.onednn_network();
    onednn::dnnl_net& s = *single.onednn_network();
    cv::Mat blob(std::vector<int>{1, 3, 240, 320}, CV_32F);
    cv::RNG(5).fill(blob, cv::RNG::UNIFORM, -1.0, 1.0);
    const float info[3] = {240, 320, 1};
    // Order matters: proposals and heads work on what the trunk left for this blob.
    s.run_trunk(blob, 4);
    const cv::Mat rois = s.run_proposals(info).clone();
    ASSERT_EQ(rois.rows, 300);
    const onednn::detection_rows want = s.run_heads(rois);
    const cv::Mat cls = want.cls_prob.clone(), deltas = want.bbox_pred.clone();
    // The bf16 network runs its own trunk but takes the fp32 regions. Its own proposals could
    // differ through rounding, and then rows could not be compared one to one.
    h.run_trunk(blob, 4);
    const onednn::detection_rows got = h.run_heads(rois);
    ASSERT_EQ(got.cls_prob.size(), cls.size());
    ASSERT_EQ(got.bbox_pred.size(), deltas.size());
    EXPECT_LE(cv::norm(got.cls_prob, cls, cv::NORM_INF), 0.02);
    EXPECT_LE(cv::norm(got.bbox_pred, deltas, cv::NORM_INF), cv::norm(deltas, cv::NORM_INF) / 64);
    // A difference of exactly zero would mean the bf16 network had computed in fp32.
    EXPECT_GT(cv::norm(got.cls_prob, cls, cv::NORM_INF), 0) << "bf16 rounds";
  }
}

// ------------------------------------------------------------ fall-backs

struct fallback_case {
  const char* what;
  classic_net_shape shape;
  std::string from, to;  // the change to the definition
  std::string layer, type;
};

void PrintTo(const fallback_case& c, std::ostream* os) { *os << c.what; }

class OnednnHeadsFallBack : public ::testing::TestWithParam<fallback_case> {};

TEST_P(OnednnHeadsFallBack, ToOpenCVNamingTheLayer) {
  const fallback_case& c = GetParam();
  testing_support::temp_folder tmp;
  const net_files f = write_net(c.shape, 30, tmp.path().string());
  // Only the definition changes. The layers touched, a Softmax and a ReLU, hold no weights, so the
  // caffemodel still fits.
  write_text(f.prototxt, replaced(read_all(f.prototxt), c.from, c.to));
  {
    testing_support::log_capture log;
    // Without a back end named, an unsupported layer moves the whole network to OpenCV instead of
    // failing.
    caffe::Net net(f.prototxt, f.caffemodel, caffe::TEST);
    EXPECT_FALSE(net.runs_on_onednn());
    const std::string line = fmt::format(
        "network runs on OpenCV: layer '{}' of type '{}' is not supported by the oneDNN back end", c.layer, c.type);
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), line), log.lines.end()) << line;
  }
  // With oneDNN asked for by name there is no falling back: the same definition must throw.
  EXPECT_THROW(caffe::Net(f.prototxt, f.caffemodel, caffe::TEST, network_backend::onednn), std::runtime_error);
}

// A softmax on axis 0 normalises over the regions, so a row would depend on the other rows and
// could not be computed in padded chunks. BNLL is a genuine Caffe layer type, so OpenCV still
// loads that network.
INSTANTIATE_TEST_SUITE_P(
    Forms, OnednnHeadsFallBack,
    ::testing::Values(
        fallback_case{"softmax_across_the_regions", rfcn_net_shape(3, 3),
                      "type: \"Softmax\"\n  bottom: \"cls_score\"\n  top: \"cls_prob_pre\"",
                      "type: \"Softmax\"\n  bottom: \"cls_score\"\n  top: \"cls_prob_pre\"\n  softmax_param { axis: 0 }",
                      "cls_prob_pre", "Softmax"},
        fallback_case{"unknown_layer_type_on_the_pooled_regions", resnet_like_net_shape(),
                      "name: \"relu_res5a_branch2a\"\n  type: \"ReLU\"", "name: \"relu_res5a_branch2a\"\n  type: \"BNLL\"",
                      "relu_res5a_branch2a", "BNLL"}),
    case_name());

}  // namespace
}  // namespace odp
