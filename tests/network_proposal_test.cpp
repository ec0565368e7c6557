/*
 * Checks the region proposal step: reading its parameter text, building anchors, and turning score
 * and delta maps into ranked rows of batch index, x1, y1, x2, y2. Small maps with hand-computed
 * boxes pin single rules through the Propose fixture, whose make() has to run before scores or
 * deltas are set. A plain, slow version of the whole step then serves as the reference for random
 * maps, and propose() has to match it with no tolerance. The sort key that joins a score and a
 * slot is tested by itself.
 */
#include "network/regions/proposal_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "case_name.h"

namespace odp {
namespace {

TEST(GenerateAnchors, GivesTheClassicNineAnchors) {
  const cv::Mat a = generate_anchors(16, {0.5f, 1, 2}, {8, 16, 32});
  // Rows go ratio by ratio and, within a ratio, scale by scale. Corners are inclusive: the first
  // row is 99 + 84 + 1 = 184 wide and 55 + 40 + 1 = 96 high, so a ratio is height over width.
  const cv::Mat expected = (cv::Mat_<float>(9, 4) <<
      -84, -40, 99, 55,     -176, -88, 191, 103,   -360, -184, 375, 199,
      -56, -56, 71, 71,     -120, -120, 135, 135,  -248, -248, 263, 263,
      -36, -80, 51, 95,     -80, -168, 95, 183,    -168, -344, 183, 359);
  // NORM_INF is the largest absolute difference, so comparing it with 0.0 demands that each
  // coordinate matches exactly.
  EXPECT_EQ(cv::norm(a, expected, cv::NORM_INF), 0.0) << a;
}

TEST(ParamStr, LeavesTheTestTimeDefaultsForWhatItDoesNotGive) {
  const proposal_params d = parse_proposal_param_str("'feat_stride': 16", "proposal");
  EXPECT_EQ(d.feat_stride, 16);
  EXPECT_EQ(d.scales, (std::vector<float>{8, 16, 32}));
  EXPECT_EQ(d.ratios, (std::vector<float>{0.5f, 1, 2}));
  EXPECT_EQ(d.pre_nms_top_n, 6000);
  EXPECT_EQ(d.post_nms_top_n, 300);
  EXPECT_FLOAT_EQ(d.nms_thresh, 0.7f);
  EXPECT_EQ(d.min_size, 16);
  EXPECT_EQ(describe(d),
            "feat_stride 16, scales [8, 16, 32], ratios [0.5, 1, 2], base_size 16, pre_nms_top_n "
            "6000, post_nms_top_n 300, nms_thresh 0.7, min_size 16");
  // Text of white space alone counts as nothing given and yields the defaults, whereas the
  // explicit empty dict "{}" is refused in the table below.
  const proposal_params e = parse_proposal_param_str(" \n", "proposal");
  EXPECT_EQ(e.feat_stride, 16);
  EXPECT_EQ(e.scales, d.scales);
}

// One row of the parameter text table. An empty error marks a text that must parse; otherwise only
// text and error are used and the expected values are ignored.
struct param_str_case {
  const char* what;
  std::string text;
  // Either the parameters read...
  int feat_stride = 16;
  std::vector<float> scales{8, 16, 32};
  std::vector<float> ratios{0.5f, 1, 2};
  // ...or the reason of the error (the text and the layer are named too).
  std::string error;
};

class ParamStrForms : public ::testing::TestWithParam<param_str_case> {};

TEST_P(ParamStrForms, ReadAsTheClassicLayerReadsThemOrRefusedNamingLayerAndText) {
  const param_str_case& c = GetParam();
  if (c.error.empty()) {
    const proposal_params p = parse_proposal_param_str(c.text, "rpn_proposal");
    EXPECT_EQ(p.feat_stride, c.feat_stride);
    EXPECT_EQ(p.scales, c.scales);
    EXPECT_EQ(p.ratios, c.ratios);
    return;
  }
  // FAIL() returns from the test when parsing succeeds. Only std::invalid_argument is caught, so
  // an exception of another type also fails the test.
  try {
    parse_proposal_param_str(c.text, "rpn_proposal");
    FAIL() << "no error for " << c.text;
  } catch (const std::invalid_argument& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("proposal layer 'rpn_proposal'"), std::string::npos) << m;
    // The refused text must appear in the message unchanged and in double quotes, so that a user
    // can find it in the network description.
    EXPECT_NE(m.find("\"" + c.text + "\""), std::string::npos) << m;
    EXPECT_NE(m.find(c.error), std::string::npos) << m;
  }
}

std::vector<param_str_case> param_str_cases() {
  // The default lists repeat the parser's own defaults, so a row states only what its text changes
  // and still checks that the rest is untouched.
  const auto read = [](const char* what, std::string text, int stride,
                        std::vector<float> scales = {8, 16, 32},
                        std::vector<float> ratios = {0.5f, 1, 2}) {
    return param_str_case{what, std::move(text), stride, std::move(scales), std::move(ratios), ""};
  };
  // The zero stride and empty lists are fillers: a non-empty error sends the test down the branch
  // that never compares them.
  const auto refused = [](const char* what, std::string text, std::string error) {
    return param_str_case{what, std::move(text), 0, {}, {}, std::move(error)};
  };
  // The rows fix the borders of the accepted forms: 16.0 is a whole number but 16.5 and the quoted
  // '16' are not, a lone number stands for a one-element list, and a repeated key is an error
  // instead of the last one winning.
  return {
      read("bare", "'feat_stride': 8", 8),
      read("bare_with_tuple_and_list", "'feat_stride': 8, 'scales': (4, 8), \"ratios\": [1]", 8, {4, 8}, {1}),
      read("braces", "{'feat_stride': 8}", 8),
      read("braces_with_tuple", "{'feat_stride': 32, 'scales': (4, 8, 16, 32)}", 32, {4, 8, 16, 32}),
      read("block_with_python_tuple_tag", "'feat_stride': 16\n'scales': !!python/tuple [4, 8, 16, 32]",
           16, {4, 8, 16, 32}),
      read("block_with_comment", "# anchors\nfeat_stride: 8   # stride\n", 8),
      read("block_list_over_lines", "feat_stride: 8\nratios:\n- 0.5\n- 2\n", 8, {8, 16, 32}, {0.5f, 2}),
      read("one_element_tuple", "'scales': (2,)", 16, {2}),
      read("single_number_scale", "'scales': 4", 16, {4}),
      read("whole_float_stride", "'feat_stride': 16.0", 16),
      refused("unknown_key", "'feat_stride': 16, 'other': 3", "unknown key 'other'"),
      refused("empty_braces", "{}", "none of 'feat_stride'"),
      refused("not_a_map", "16", "expected a dict"),
      refused("list_not_a_map", "[16, 8]", "expected a dict"),
      refused("key_twice", "'feat_stride': 16, 'feat_stride': 8", "given twice"),
      refused("stride_text", "'feat_stride': 'x'", "'feat_stride' must be a whole number"),
      refused("stride_quoted_number", "'feat_stride': '16'", "'feat_stride' must be a whole number"),
      refused("stride_fraction", "'feat_stride': 16.5", "'feat_stride' must be a whole number"),
      refused("stride_zero", "'feat_stride': 0", "'feat_stride' must be a whole number"),
      refused("stride_list", "'feat_stride': [16]", "'feat_stride' must be a whole number"),
      refused("scales_empty", "'scales': []", "'scales' must not be empty"),
      refused("scales_nested", "'scales': [[8]]", "'scales' must be a number or a list"),
      refused("ratios_negative", "'ratios': [1, -2]", "'ratios' must be positive"),
      refused("broken_yaml", "'feat_stride': [[", "not understood"),
  };
}

INSTANTIATE_TEST_SUITE_P(Texts, ParamStrForms, ::testing::ValuesIn(param_str_cases()),
                         testing_support::case_name());

// A feature map of H x W positions with one anchor (scale 8, ratio 1:
// the box (-56, -56, 71, 71), 128 pixels wide) per position.
class Propose : public ::testing::Test {
 protected:
  // Sizes the blobs and sets W, which fg() and delta() use for indexing, so it comes before either
  // of them. It leaves info and the thresholds and cuts in params as they are.
  void make(int h, int w) {
    params.scales = {8};
    params.ratios = {1};
    anchors = generate_anchors(16, params.ratios, params.scales);
    // With A anchors there are 2A score channels, background first. Here A is 1, so channel 0 is
    // background and channel 1 is foreground.
    scores = cv::Mat(std::vector<int>{1, 2, h, w}, CV_32F, cv::Scalar(0));
    deltas = cv::Mat(std::vector<int>{1, 4, h, w}, CV_32F, cv::Scalar(0));
    H = h;
    W = w;
  }
  float& fg(int y, int x) { return scores.ptr<float>(0, 1)[y * W + x]; }
  // k selects the delta: 0 and 1 move the centre by a fraction of the anchor's width and height, 2
  // and 3 are the logarithms of the factors for width and height.
  float& delta(int k, int y, int x) { return deltas.ptr<float>(0, k)[y * W + x]; }
  cv::Mat run() { return propose(scores, deltas, info, params, anchors); }

  proposal_params params;
  cv::Mat anchors, scores, deltas;
  int H = 0, W = 0;
  // Image height, image width and scale. Boxes are clipped to x 0..299 and y 0..199 here, and the
  // scale multiplies the minimum side.
  float info[3] = {200, 300, 1};
};

TEST_F(Propose, AppliesDeltasAndClipsToTheImage) {
  make(1, 1);
  delta(0, 0, 0) = 0.1f;           // centre x: 8 + 12.8
  delta(3, 0, 0) = std::log(0.5f); // height 64
  const cv::Mat rois = run();
  ASSERT_EQ(rois.rows, 1);
  // The centre (20.8, 8) with half sizes 64 and 32 gives x from -43.2 to 84.8 and y from -24 to
  // 40; clipping lifts both negative corners to 0.
  const cv::Mat expected = (cv::Mat_<float>(1, 5) << 0, 0, 0, 20.8f + 64, 8 + 32);
  EXPECT_LT(cv::norm(rois, expected, cv::NORM_INF), 1e-4) << rois;
}

TEST_F(Propose, ShiftsAnchorsByTheStrideAndSortsByForegroundScore) {
  make(2, 3);
  info[0] = 1000;
  info[1] = 1000;
  // Overlap cannot exceed 1 and suppression needs an overlap strictly above the threshold, so even
  // identical boxes would stay.
  params.nms_thresh = 1.0f;  // keep everything
  fg(0, 0) = 0.1f;
  fg(0, 2) = 0.9f;
  fg(1, 1) = 0.5f;
  // 5 is larger than each foreground score, so mixing up the two channels would move position (0,
  // 0) to the front and fail the order checks.
  scores.ptr<float>(0, 0)[0] = 5;  // background scores are not read
  const cv::Mat rois = run();
  ASSERT_EQ(rois.rows, 6);
  // Best first: position (y 0, x 2) shifted by (32, 0).
  EXPECT_EQ(rois.at<float>(0, 1), 0.0f);  // -56 + 32 clipped
  // Zero deltas end a box one pixel past its anchor: the centre is
  // x1 + w / 2 with w = x2 - x1 + 1.
  EXPECT_EQ(rois.at<float>(0, 3), 72 + 32);
  // Then (1, 1), then (0, 0); equal scores keep position order: (0,1), (1,0), (1,2).
  EXPECT_EQ(rois.at<float>(1, 3), 72 + 16);
  // Columns 3 and 4 together name a position, as x2 = 72 + 16x and y2 = 72 + 16y: the pair (88,
  // 88) is position (1, 1).
  EXPECT_EQ(rois.at<float>(1, 4), 72 + 16);
  EXPECT_EQ(rois.at<float>(2, 3), 72);
  EXPECT_EQ(rois.at<float>(3, 3), 72 + 16);
  EXPECT_EQ(rois.at<float>(3, 4), 72);
  EXPECT_EQ(rois.at<float>(4, 4), 72 + 16);
  EXPECT_EQ(rois.at<float>(4, 3), 72);
  EXPECT_EQ(rois.at<float>(5, 3), 72 + 32);
  EXPECT_EQ(rois.at<float>(5, 4), 72 + 16);
  // The second top: each kept row's foreground score, in the same order.
  cv::Mat kept;
  // Asking for the scores must not change the rois, hence the comparison with the earlier run on
  // the same inputs.
  EXPECT_EQ(cv::norm(propose(scores, deltas, info, params, anchors, &kept), rois, cv::NORM_INF), 0.0);
  const cv::Mat want = (cv::Mat_<float>(6, 1) << 0.9f, 0.5f, 0.1f, 0, 0, 0);
  EXPECT_EQ(cv::norm(kept, want, cv::NORM_INF), 0.0) << kept;
}

TEST_F(Propose, DropsBoxesBelowTheMinimumSideTimesTheScale) {
  make(1, 2);
  info[1] = 1000;
  // Sizes count x2 - x1 + 1. Position 0: exp(-2.3) * 128 + 1 = 13.8 < 16,
  // dropped at scale 1. Position 1: exp(-1.5) * 128 + 1 = 29.6: kept at
  // scale 1, dropped at scale 2 (minimum 32).
  delta(2, 0, 0) = -2.3f;
  delta(2, 0, 1) = -1.5f;
  EXPECT_EQ(run().rows, 1);
  // The minimum becomes 16 * 2 = 32, so the 29.6 pixel box goes too. A map that leaves no box
  // gives zero rows, not an error.
  info[2] = 2;
  EXPECT_EQ(run().rows, 0);
}

TEST_F(Propose, SuppressesAtTheThresholdAndCutsBeforeAndAfter) {
  make(1, 4);
  info[1] = 2000;
  // Scores rise with x, so boxes are visited from x = 3 down to 0. Clipping moves all four left
  // edges to 0, which leaves widths of 121, 105, 89 and 73; against the box of x = 3 the overlaps
  // are 105 / 121 = 0.87, 89 / 121 = 0.74 and 73 / 121 = 0.60.
  for (int x = 0; x < 4; ++x) fg(0, x) = 0.1f * (x + 1);
  // Boxes 129 pixels wide (+1 convention), 16 apart, same height: overlap
  // 113 / (2 * 129 - 113) = 0.78, above 0.7.
  EXPECT_EQ(run().rows, 2);  // x = 3 kept, suppresses 2; x = 1 kept, suppresses 0
  // With suppression switched off, the four candidates are limited by the cut after it alone.
  params.nms_thresh = 1.0f;
  params.post_nms_top_n = 3;
  EXPECT_EQ(run().rows, 3);
  // Only the two best scores now reach suppression, so the later limit of 3 is not reached.
  params.pre_nms_top_n = 2;
  const cv::Mat rois = run();
  ASSERT_EQ(rois.rows, 2);
  EXPECT_EQ(rois.at<float>(0, 3), 72 + 48);  // best score first
  EXPECT_EQ(rois.at<float>(1, 3), 72 + 32);
}

TEST_F(Propose, RanksNotANumberScoresBelowEveryNumber) {
  // 100 positions, every odd one scored NaN; boxes shrunk to 16 x 16 so
  // that position (y, x) gives the roi (16x, 16y, 16x + 16, 16y + 16).
  make(10, 10);
  info[0] = info[1] = 2000;
  params.nms_thresh = 1.0f;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) {
      const int pos = y * 10 + x;
      // Among the even positions the score grows with the position, so 98 has the highest one,
      // 0.099, and must come first.
      fg(y, x) = pos % 2 ? std::nanf("") : 0.001f * (pos + 1);
      // exp(log(0.125)) * 128 = 16, and the side counts as 17 with the +1 convention, which passes
      // the minimum of 16.
      delta(2, y, x) = delta(3, y, x) = std::log(0.125f);
    }
  const cv::Mat rois = run();
  // NaN scores are ranked last but not dropped, and both default cuts are above 100, so all
  // positions come back.
  ASSERT_EQ(rois.rows, 100);
  // Turns a roi's corner back into its position: y1 / 16 is the map row and x1 / 16 the column, so
  // (32, 48) as (x1, y1) is 3 * 10 + 2 = 32.
  auto pos_of = [&](int r) {
    return static_cast<int>(rois.at<float>(r, 2) / 16) * 10 + static_cast<int>(rois.at<float>(r, 1) / 16);
  };
  EXPECT_EQ(pos_of(0), 98);
  for (int r = 0; r < 50; ++r) EXPECT_EQ(pos_of(r) % 2, 0) << "row " << r;
  for (int r = 50; r < 100; ++r) EXPECT_EQ(pos_of(r) % 2, 1) << "row " << r;
}

TEST_F(Propose, KeepsPositionOrderAmongEqualScoresOnALargeMap) {
  // 80 x 80 positions, enough for the keys to be sorted in several
  // blocks, scored from a few values (both zeros, NaN, negative infinity
  // among them) so that most scores are shared; the first 6000 of the 6400
  // go on. Boxes shrunk to 16 x 16 as above name their position.
  make(80, 80);
  info[0] = info[1] = 2000;
  params.nms_thresh = 1.0f;
  // Equal to the default cut before suppression, so that the earlier cut alone decides which
  // candidates are lost.
  params.post_nms_top_n = 6000;
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values{0.0f, -0.0f, 0.5f, std::nanf(""), -1.0f, -inf, 0.25f};
  std::vector<int> expected(80 * 80);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 80; ++x) {
      const int pos = y * 80 + x;
      // pos * 7 vanishes modulo 7, so the value changes every 13 positions: 0..12 get 0.0, 13..25
      // get -0.0, 26..38 get 0.5, and position 91 starts again with 0.0.
      fg(y, x) = values[static_cast<std::size_t>((pos * 7 + pos / 13) % 7)];
      delta(2, y, x) = delta(3, y, x) = std::log(0.125f);
      expected[static_cast<std::size_t>(pos)] = pos;
    }
  // NaN has to become an ordinary value before sorting: comparisons with it are always false,
  // which breaks the strict weak ordering std::stable_sort requires. It then ties with the real
  // negative infinities.
  const auto rank = [&](int pos) {
    const float v = fg(pos / 80, pos % 80);
    return std::isnan(v) ? -inf : v;
  };
  std::stable_sort(expected.begin(), expected.end(),
                   [&](int l, int r) { return rank(l) > rank(r); });
  // 1820 positions hold NaN or negative infinity, so this cut of 400 falls inside that tied group,
  // and tie order decides not only the rows' order but also which ones survive.
  expected.resize(6000);
  const cv::Mat rois = run();
  ASSERT_EQ(rois.rows, 6000);
  for (int r = 0; r < rois.rows; ++r) {
    const int pos = static_cast<int>(rois.at<float>(r, 2) / 16) * 80 +
                    static_cast<int>(rois.at<float>(r, 1) / 16);
    ASSERT_EQ(pos, expected[static_cast<std::size_t>(r)]) << "row " << r;
  }
}

// The proposal step written out plainly: every anchor slot's box, the
// small ones dropped, the rest stably sorted by descending score (NaN
// last), cut, suppressed by scanning every kept box, cut again.
cv::Mat plain_proposals(const cv::Mat& scores, const cv::Mat& deltas, const float info[3],
                        const proposal_params& p, const cv::Mat& anchors) {
  const int A = anchors.rows, H = scores.size[2], W = scores.size[3];
  // Number of values in one channel, and thus the distance between the same position in two
  // neighbouring channels.
  const std::size_t plane = static_cast<std::size_t>(H) * W;
  struct cand {
    float rank;
    std::array<float, 4> box;
  };
  // Filled in slot order: row, then column, then anchor. The stable sort below relies on this to
  // settle equal scores.
  std::vector<cand> cands;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int a = 0; a < A; ++a) {
        const std::size_t pos = static_cast<std::size_t>(y) * W + x;
        const float* an = anchors.ptr<float>(a);
        const float sx = static_cast<float>(x * p.feat_stride), sy = static_cast<float>(y * p.feat_stride);
        // The order of these float operations is part of the reference: the result is compared
        // with zero tolerance, so an algebraically equal rewrite can round differently and fail.
        const float w = (an[2] + sx) - (an[0] + sx) + 1.0f, h = (an[3] + sy) - (an[1] + sy) + 1.0f;
        const float cx = (an[0] + sx) + 0.5f * w, cy = (an[1] + sy) + 0.5f * h;
        // Anchor a owns channels 4a to 4a + 3. On a 38 x 50 map a channel has 1900 values, so
        // anchor 2 starts at 4 * 2 * 1900 = 15200, and d[plane] is the next delta of the same
        // position.
        const float* d = deltas.ptr<float>() + static_cast<std::size_t>(4 * a) * plane + pos;
        const float pcx = d[0] * w + cx, pcy = d[plane] * h + cy;
        const float pw = std::exp(d[2 * plane]) * w, ph = std::exp(d[3 * plane]) * h;
        // Clipping comes before the size check, so a box wholly outside the image shrinks to a
        // side of 1 pixel, e.g. x -30..-5 becomes 0..0, and falls below a minimum of 16.
        const std::array<float, 4> b{std::clamp(pcx - 0.5f * pw, 0.0f, info[1] - 1),
                                     std::clamp(pcy - 0.5f * ph, 0.0f, info[0] - 1),
                                     std::clamp(pcx + 0.5f * pw, 0.0f, info[1] - 1),
                                     std::clamp(pcy + 0.5f * ph, 0.0f, info[0] - 1)};
        const float min_side = static_cast<float>(p.min_size) * info[2];
        // Either side being too short drops the box; a side exactly equal to the minimum stays.
        if (b[2] - b[0] + 1.0f < min_side || b[3] - b[1] + 1.0f < min_side) continue;
        const float s = scores.ptr<float>(0, A + a)[pos];
        cands.push_back({std::isnan(s) ? -std::numeric_limits<float>::infinity() : s, b});
      }
  std::stable_sort(cands.begin(), cands.end(), [](const cand& l, const cand& r) { return l.rank > r.rank; });
  // Zero or a negative number means no cut, here and for post_nms_top_n.
  if (p.pre_nms_top_n > 0 && cands.size() > static_cast<std::size_t>(p.pre_nms_top_n))
    cands.resize(static_cast<std::size_t>(p.pre_nms_top_n));
  std::vector<std::array<float, 4>> kept;
  for (const cand& c : cands) {
    if (p.post_nms_top_n > 0 && kept.size() == static_cast<std::size_t>(p.post_nms_top_n)) break;
    const auto& b = c.box;
    const float area_b = (b[2] - b[0] + 1.0f) * (b[3] - b[1] + 1.0f);
    bool suppressed = false;
    for (const auto& k : kept) {
      const float area_k = (k[2] - k[0] + 1.0f) * (k[3] - k[1] + 1.0f);
      // Without the floor at 0, two boxes apart in both directions would have two negative extents
      // whose product looks like a real overlap.
      const float w = std::max(0.0f, std::min(k[2], b[2]) - std::max(k[0], b[0]) + 1.0f);
      const float h = std::max(0.0f, std::min(k[3], b[3]) - std::max(k[1], b[1]) + 1.0f);
      // Strictly greater: a threshold of 0 still keeps boxes that share no pixel, and a threshold
      // of 1 suppresses nothing.
      if (w * h / (area_k + area_b - w * h) > p.nms_thresh) suppressed = true;
    }
    if (!suppressed) kept.push_back(b);
  }
  cv::Mat rois(static_cast<int>(kept.size()), 5, CV_32F);
  for (int i = 0; i < rois.rows; ++i) {
    // The first column is the batch index, always 0 because only one image is handled.
    rois.at<float>(i, 0) = 0;
    for (int k = 0; k < 4; ++k) rois.at<float>(i, k + 1) = kept[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)];
  }
  return rois;
}

// One setting of the comparison with plain_proposals. A cut of 0 means no limit; min_size is
// converted to int before use.
struct step_case {
  std::string what;
  int h, w;
  int pre, post;
  float nms, min_size = 16, scale = 1;
  int score_levels = 0;  // 0: continuous scores; else this many values (ties)
  bool nans = false;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// step_case; failures then show the description instead of raw bytes.
void PrintTo(const step_case& c, std::ostream* os) { *os << c.what; }

class ProposeAgainstPlainStep : public ::testing::TestWithParam<step_case> {};

// Random scores and deltas on the nine classic anchors, image 16 times the
// map; the rows must be the plain step's, bit for bit and in order.
TEST_P(ProposeAgainstPlainStep, GivesThePlainStepsRowsInOrder) {
  const step_case& c = GetParam();
  proposal_params p;
  p.pre_nms_top_n = c.pre;
  p.post_nms_top_n = c.post;
  p.nms_thresh = c.nms;
  p.min_size = static_cast<int>(c.min_size);
  const cv::Mat anchors = generate_anchors(p.base_size, p.ratios, p.scales);
  const int A = anchors.rows;
  cv::Mat scores(std::vector<int>{1, 2 * A, c.h, c.w}, CV_32F), deltas(std::vector<int>{1, 4 * A, c.h, c.w}, CV_32F);
  // The seed depends only on the map size, so runs repeat: 38 x 50 gives 38 * 131 + 50 = 5028. Two
  // cases of equal size start from the same random numbers.
  cv::RNG rng(static_cast<std::uint64_t>(c.h) * 131 + c.w);
  rng.fill(scores, cv::RNG::UNIFORM, 0.0, 1.0);
  rng.fill(deltas, cv::RNG::UNIFORM, -0.6, 0.6);
  float* s = scores.ptr<float>();
  for (std::size_t i = 0; i < scores.total(); ++i) {
    // Rounds down to a few levels to force ties: with 7 levels 0.5 becomes floor(3.5) / 7 = 3/7.
    // NaN is planted afterwards so that it stays.
    if (c.score_levels > 0) s[i] = std::floor(s[i] * static_cast<float>(c.score_levels)) / static_cast<float>(c.score_levels);
    if (c.nans && i % 5 == 0) s[i] = std::nanf("");
  }
  const float info[3] = {16.0f * static_cast<float>(c.h) * c.scale, 16.0f * static_cast<float>(c.w) * c.scale, c.scale};
  const cv::Mat expected = plain_proposals(scores, deltas, info, p, anchors);
  // Guards against a setting that filters out everything, where the comparison would hold without
  // testing anything.
  ASSERT_GT(expected.rows, 0);
  cv::Mat kept;
  const cv::Mat rois = propose(scores, deltas, info, p, anchors, &kept);
  ASSERT_EQ(rois.rows, expected.rows);
  EXPECT_EQ(cv::norm(rois, expected, cv::NORM_INF), 0.0);
  ASSERT_EQ(kept.rows, rois.rows);
  for (int i = 1; i < kept.rows; ++i) {
    // The scores here lie between 0 and 1, so -1 places NaN below all of them and the check for a
    // non-increasing order also covers the NaN tail.
    const auto rank = [&](int r) { const float v = kept.at<float>(r); return std::isnan(v) ? -1.0f : v; };
    ASSERT_GE(rank(i - 1), rank(i)) << "row " << i;
  }
}

// The values after the name are map height and width, cut before, cut after, threshold, minimum
// side, scale, score levels and NaN. The 38 x 50 map has 17100 slots and the 30 x 30 map 8100,
// both above the cut of 6000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProposeAgainstPlainStep,
    ::testing::Values(
        step_case{"test-time settings on a 38 x 50 map", 38, 50, 6000, 300, 0.7f},
        step_case{"no cut before or after", 20, 30, 0, 0, 0.7f},
        step_case{"nothing suppressed, every candidate read", 30, 30, 6000, 6000, 1.0f},
        step_case{"cut before below the cut after", 25, 40, 100, 300, 0.7f},
        step_case{"most boxes below the minimum side", 30, 40, 6000, 300, 0.7f, 120, 1.0f},
        step_case{"minimum side times a scale of 2.5", 24, 24, 2000, 300, 0.5f, 16, 2.5f},
        step_case{"few score values and NaN scores", 30, 40, 6000, 300, 0.7f, 16, 1.0f, 7, true},
        step_case{"one position", 1, 1, 6000, 300, 0.7f},
        step_case{"threshold zero", 20, 20, 6000, 300, 0.0f}),
    testing_support::case_name());

TEST(ProposalSortKey, OrdersByDescendingScoreThenSlot) {
  const float inf = std::numeric_limits<float>::infinity();
  // Two scored slots to compare. The rows cover both signs, zeros of either sign, infinities, the
  // smallest denormals and the largest 32-bit slot.
  struct pair_case {
    float score_a;
    std::uint32_t slot_a;
    float score_b;
    std::uint32_t slot_b;
  };
  // In each case a comes strictly before b.
  const std::vector<pair_case> before{
      {1.0f, 9, 0.5f, 0},       {0.0f, 0, -0.5f, 0},    {-0.5f, 0, -1.0f, 0},
      {0.0f, 1, -0.0f, 2},      {-0.0f, 1, 0.0f, 2},    {-1.0f, 3, -inf, 0},
      {inf, 5, 3.0e38f, 0},     {1e-45f, 7, 0.0f, 0},   {0.0f, 0, -1e-45f, 0},
      {0.7f, 0, 0.7f, 0xffffffffu}};
  // A smaller key means a better candidate, so sorting keys in ascending order gives descending
  // scores, with lower slots first among ties.
  for (const pair_case& c : before) {
    EXPECT_LT(proposal_sort_key(c.score_a, c.slot_a), proposal_sort_key(c.score_b, c.slot_b))
        << c.score_a << "@" << c.slot_a << " vs " << c.score_b << "@" << c.slot_b;
  }
  // Both zeros must share one key although their bits differ; otherwise the sign of a zero would
  // override slot order.
  EXPECT_EQ(proposal_sort_key(0.0f, 4), proposal_sort_key(-0.0f, 4));
  for (const std::uint32_t slot : {0u, 17u, 0xffffffffu})
    EXPECT_EQ(proposal_key_slot(proposal_sort_key(-2.5f, slot)), slot);
}

TEST_F(Propose, RefusesInputsOfTheWrongShape) {
  make(2, 2);
  // Eight channels fit neither the 2 score channels nor the 4 delta channels of one anchor, while
  // the 2 x 2 map matches, so the channel count alone is at fault.
  cv::Mat wrong(std::vector<int>{1, 8, 2, 2}, CV_32F, cv::Scalar(0));
  EXPECT_THROW(propose(wrong, deltas, info, params, anchors), cv::Exception);
  EXPECT_THROW(propose(scores, wrong, info, params, anchors), cv::Exception);
}

}  // namespace
}  // namespace odp
