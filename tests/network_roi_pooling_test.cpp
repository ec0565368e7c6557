// Region max pooling against a plain reference written here, hand-computed
// maxima and OpenCV's ROIPooling layer, on plain and channels-last features.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include "network/regions/roi_pooling.h"

namespace odp {
namespace {

// Runs OpenCV's layer as a network of its own, described in Caffe text with the inputs' shapes; it
// needs no weights. The result is cloned so that it does not share the network's output blob.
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

// N x C x H x W features as N x H x W x C.
cv::Mat channels_last(const cv::Mat& nchw) {
  const int N = nchw.size[0], C = nchw.size[1], H = nchw.size[2], W = nchw.size[3];
  const int dims[] = {N, H, W, C};
  cv::Mat out(4, dims, CV_32F);
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          // The same value is addressed in both orders, e.g. channel 2 at row 3, column 4 moves
          // from {n, 2, 3, 4} to {n, 3, 4, 2}.
          const int from[] = {n, c, y, x}, to[] = {n, y, x, c};
          out.at<float>(to) = nchw.at<float>(from);
        }
  return out;
}

// Each region must hold five numbers, batch index first, because the copy reads exactly five per
// row.
cv::Mat rois_of(const std::vector<std::vector<float>>& regions) {
  cv::Mat rois(static_cast<int>(regions.size()), 5, CV_32F);
  for (int r = 0; r < rois.rows; ++r)
    for (int c = 0; c < 5; ++c) rois.at<float>(r, c) = regions[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
  return rois;
}

// Caffe's ROIPooling (max) written out one output value at a time, in
// single precision as the layer computes it.
float reference_value(const cv::Mat& nchw, const float* roi, int c, int ph, int pw, int pooled_h, int pooled_w,
                      float scale) {
  const int H = nchw.size[2], W = nchw.size[3];
  const int n = static_cast<int>(roi[0]);
  // std::round takes ties away from zero: 24 / 16 = 1.5 gives 2 and -8 / 16 = -0.5 gives -1.
  // Rounding half to even or truncating would select other cells.
  const int start_w = static_cast<int>(std::round(roi[1] * scale));
  const int start_h = static_cast<int>(std::round(roi[2] * scale));
  const int end_w = static_cast<int>(std::round(roi[3] * scale));
  const int end_h = static_cast<int>(std::round(roi[4] * scale));
  // End corners are inclusive, hence the + 1. Reversed corners would give zero or less, so the
  // region is widened to at least one cell.
  const int height = std::max(end_h - start_h + 1, 1), width = std::max(end_w - start_w + 1, 1);
  const float bin_h = static_cast<float>(height) / static_cast<float>(pooled_h);
  const float bin_w = static_cast<float>(width) / static_cast<float>(pooled_w);
  // Floor for the start and ceil for the end let neighbouring bins share cells: 5 rows in 2 bins
  // give 2.5 each, so the bins are rows 0..2 and 2..4. With fewer cells than bins, a cell is used
  // several times.
  int hstart = static_cast<int>(std::floor(static_cast<float>(ph) * bin_h));
  int hend = static_cast<int>(std::ceil(static_cast<float>(ph + 1) * bin_h));
  int wstart = static_cast<int>(std::floor(static_cast<float>(pw) * bin_w));
  int wend = static_cast<int>(std::ceil(static_cast<float>(pw + 1) * bin_w));
  // The bin is moved to the region's place first and clamped to the map afterwards. Both ends of a
  // bin beyond the map land on the same border, which makes it empty.
  hstart = std::min(std::max(hstart + start_h, 0), H);
  hend = std::min(std::max(hend + start_h, 0), H);
  wstart = std::min(std::max(wstart + start_w, 0), W);
  wend = std::min(std::max(wend + start_w, 0), W);
  // An empty bin gives +0, not the -FLT_MAX the search starts from.
  if (hend <= hstart || wend <= wstart) return 0;
  float m = -FLT_MAX;
  for (int y = hstart; y < hend; ++y)
    for (int x = wstart; x < wend; ++x) {
      const int at[] = {n, c, y, x};
      // Strictly greater keeps the first of equal values in row order. This matters for zeros: +0
      // and -0 compare equal, so the one met first decides the sign bit that same_bits checks.
      if (nchw.at<float>(at) > m) m = nchw.at<float>(at);
    }
  return m;
}

// Calls reference_value for each region, channel and bin; the result is always laid out as region,
// channel, row, column.
cv::Mat reference(const cv::Mat& nchw, const cv::Mat& rois, int pooled_h, int pooled_w, float scale) {
  const int dims[] = {rois.rows, nchw.size[1], pooled_h, pooled_w};
  cv::Mat out(4, dims, CV_32F);
  for (int r = 0; r < rois.rows; ++r)
    for (int c = 0; c < nchw.size[1]; ++c)
      for (int ph = 0; ph < pooled_h; ++ph)
        for (int pw = 0; pw < pooled_w; ++pw) {
          const int at[] = {r, c, ph, pw};
          out.at<float>(at) = reference_value(nchw, rois.ptr<float>(r), c, ph, pw, pooled_h, pooled_w, scale);
        }
  return out;
}

// Compares bytes, so +0 and -0 count as different, which a norm would miss. The shape check comes
// first because memcmp reads a's size from both matrices.
bool same_bits(const cv::Mat& a, const cv::Mat& b) {
  return cv::dnn::shape(a) == cv::dnn::shape(b) && std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

struct region_case {
  std::string name;
  std::vector<float> roi;  // batch index, x1, y1, x2, y2
  float scale;
};

// Features of two images, mostly negative, with zeros of both signs
// planted (an empty bin gives +0, a bin of negatives its largest one).
TEST(RoiMaxPool, BothLayoutsGiveThePlainReferenceBitForBitOnATableOfRegions) {
  // 19 channels leave a remainder when taken in groups of 2, 4, 8 or 16, so code that handles
  // channels in blocks has its tail tested too.
  const int dims[] = {2, 19, 9, 13};
  cv::Mat features(4, dims, CV_32F);
  cv::randu(features, -5, 1);
  float* v = features.ptr<float>();
  // Zeros are planted in two passes, and the second wins where both hit: index 14 is 2 * 7 and
  // also 3 + 11, so it ends as +0.
  for (std::size_t k = 0; k < features.total(); k += 7) v[k] = -0.f;
  for (std::size_t k = 3; k < features.total(); k += 11) v[k] = 0.f;
  // Made after the zeros are planted, so both layouts hold the same bits.
  const cv::Mat features_last = channels_last(features);
  // Even the whole-map region passes the edge: 207 / 16 rounds to 13 and 143 / 16 to 9, one past
  // the last column and row of the 9 x 13 map, so clamping is at work there as well.
  const std::vector<region_case> cases{
      {"the whole map", {0, 0, 0, 207, 143}, 0.0625f},
      {"inside", {0, 16, 16, 100, 60}, 0.0625f},
      {"one cell", {1, 8, 24, 8, 24}, 0.0625f},
      {"one cell at scale 1", {0, 4, 5, 4, 5}, 1.f},
      {"corners outside the map on every side", {0, -40, -30, 300, 200}, 0.0625f},
      {"beyond the bottom-right corner: every bin empty", {1, 400, 300, 500, 420}, 0.0625f},
      {"above the map: every bin empty", {0, 10, -200, 60, -40}, 0.0625f},
      {"across the right edge: empty bins on the right", {0, 160, 0, 300, 100}, 0.0625f},
      {"corners reversed", {0, 50, 40, 20, 10}, 0.0625f},
      {"rounding ties away from zero", {1, 24, 40, 56, 88}, 0.0625f},
      {"negative rounding ties", {0, -24, -8, 40, 40}, 0.0625f},
      {"fractional corners", {0, 3.3f, 7.9f, 150.2f, 99.5f}, 0.0625f},
      {"scale one half", {1, 3, 5, 17, 9}, 0.5f},
      {"scale 1, fewer cells than bins", {1, 6, 2, 7, 4}, 1.f},
      {"scale 1/3", {0, 5, 4, 31, 22}, 1.f / 3},
  };
  for (const auto& [ph, pw] : std::vector<std::pair<int, int>>{{7, 7}, {2, 3}, {3, 1}, {1, 1}}) {
    for (const region_case& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({} x {} bins)", c.name, ph, pw));
      const cv::Mat rois = rois_of({c.roi});
      // The reference reads the plain layout in both comparisons, so the channels-last call has to
      // return the same channel-first output.
      const cv::Mat want = reference(features, rois, ph, pw, c.scale);
      cv::Mat plain, last;
      roi_max_pool(features, feature_layout::nchw, rois, ph, pw, c.scale, plain);
      roi_max_pool(features_last, feature_layout::nhwc, rois, ph, pw, c.scale, last);
      EXPECT_TRUE(same_bits(plain, want)) << "plain layout";
      EXPECT_TRUE(same_bits(last, want)) << "channels-last";
    }
    // All regions at once (split over the threads) give the same rows.
    std::vector<std::vector<float>> all;
    // One call takes one scale for all its regions, so only the cases that share the first case's
    // 1/16 can be pooled together.
    float scale = cases[0].scale;
    for (const region_case& c : cases)
      if (c.scale == scale) all.push_back(c.roi);
    const cv::Mat rois = rois_of(all);
    cv::Mat plain, last;
    roi_max_pool(features, feature_layout::nchw, rois, ph, pw, scale, plain);
    roi_max_pool(features_last, feature_layout::nhwc, rois, ph, pw, scale, last);
    const cv::Mat want = reference(features, rois, ph, pw, scale);
    EXPECT_TRUE(same_bits(plain, want)) << ph << " x " << pw << ", all regions, plain layout";
    EXPECT_TRUE(same_bits(last, want)) << ph << " x " << pw << ", all regions, channels-last";
  }
}

// f(c, y, x) = 1000 c + 10 y + x - 500 on a 4 x 5 map: a bin's maximum is
// its bottom-right cell; channel 0 is negative everywhere.
TEST(RoiMaxPool, GivesHandComputedMaximaAndZeroForEmptyBins) {
  const int dims[] = {1, 2, 4, 5};
  cv::Mat features(4, dims, CV_32F);
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) {
        const int at[] = {0, c, y, x};
        features.at<float>(at) = static_cast<float>(1000 * c + 10 * y + x - 500);
      }
  // One region with its bins worked out by hand, independent of the reference function above.
  struct hand_case {
    std::string name;
    std::vector<float> roi;
    float scale;
    int ph, pw;
    std::vector<float> want;  // channel 0's bins, then channel 1's
  };
  // In the one-cell case each of the 2 bins per side is half a cell, and floor and ceil widen both
  // to the full cell. Cell (2, 1) holds 20 + 1 - 500 = -479 in channel 0 and 1000 more, 521, in
  // channel 1.
  const std::vector<hand_case> cases{
      // Cells x 3..6, y 2..5 in 2 x 2 bins of 2 cells: only the top-left bin
      // lies on the map (its maximum at y 3, x 4).
      {"across the bottom-right corner", {0, 3, 2, 6, 5}, 1.f, 2, 2, {-466, 0, 0, 0, 534, 0, 0, 0}},
      {"one cell in every bin", {0, 1, 2, 1, 2}, 1.f, 2, 2, {-479, -479, -479, -479, 521, 521, 521, 521}},
      // Corners 1, 1 and round(4.5) = 5, round(3.5) = 4: cells x 1..4, y 1..3 on the map.
      {"scale one half, one bin", {0, 2, 2, 9, 7}, 0.5f, 1, 1, {-466, 534}},
      // round(-0.5) = -1: cells x -1..0 and y -1..0; a 2 x 2 cut leaves the cell 0, 0 alone.
      {"corner tie below zero", {0, -1, -1, 0, 0}, 0.5f, 2, 2, {0, 0, 0, -500, 0, 0, 0, 500}},
  };
  const cv::Mat features_last = channels_last(features);
  for (const hand_case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat rois = rois_of({c.roi});
    for (const auto layout : {feature_layout::nchw, feature_layout::nhwc}) {
      cv::Mat out;
      roi_max_pool(layout == feature_layout::nchw ? features : features_last, layout, rois, c.ph, c.pw, c.scale, out);
      // The count is asserted first so that the flat copy below lines up with the list: all bins
      // of channel 0 row by row, then those of channel 1, whichever layout the features had.
      ASSERT_EQ(out.total(), c.want.size());
      EXPECT_EQ(std::vector<float>(out.ptr<float>(), out.ptr<float>() + out.total()), c.want)
          << (layout == feature_layout::nchw ? "plain layout" : "channels-last");
    }
  }
}

// Regions inside, across and outside the map, one cell wide, reversed,
// on rounding ties (x * scale = k + 0.5) and on the second image.
TEST(RoiMaxPool, GivesOpenCVsValuesForRegionsInsideAcrossAndOutsideTheMap) {
  const int dims[] = {2, 3, 9, 13};
  cv::Mat features(4, dims, CV_32F);
  cv::randu(features, -5, 5);
  const cv::Mat features_last = channels_last(features);
  // At scale 1/16, 24, 40, 56 and 88 give the ties 1.5, 2.5, 3.5 and 5.5, and the region starting
  // at (250, 180) begins past the 9 x 13 map.
  const cv::Mat rois = rois_of({{0, 0, 0, 207, 143},    {0, 16, 16, 100, 60},  {1, 8, 24, 8, 24},      {0, -40, -30, 300, 200},
                                {1, 120, 90, 400, 300}, {0, 50, 40, 20, 10},   {1, 24, 40, 56, 88},    {0, 3.3f, 7.9f, 150.2f, 99.5f},
                                {1, 250, 180, 260, 190}, {0, 0, 0, 0, 0}});
  for (const auto& [ph, pw] : std::vector<std::pair<int, int>>{{7, 7}, {2, 3}, {6, 6}}) {
    const cv::Mat theirs = opencv_roi_pooling(features, rois, ph, pw, 0.0625f);
    cv::Mat ours, ours_last;
    roi_max_pool(features, feature_layout::nchw, rois, ph, pw, 0.0625f, ours);
    roi_max_pool(features_last, feature_layout::nhwc, rois, ph, pw, 0.0625f, ours_last);
    ASSERT_EQ(cv::dnn::shape(ours), cv::dnn::shape(theirs)) << ph << " x " << pw;
    // A maximum copies one of the inputs without arithmetic, so no tolerance is needed. Unlike
    // same_bits, the norm treats zeros of both signs as equal.
    EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0.0) << ph << " x " << pw;
    ASSERT_EQ(cv::dnn::shape(ours_last), cv::dnn::shape(theirs)) << ph << " x " << pw << ", channels-last";
    EXPECT_EQ(cv::norm(ours_last, theirs, cv::NORM_INF), 0.0) << ph << " x " << pw << ", channels-last";
  }
}

TEST(RoiMaxPool, RefusesABatchIndexOutsideTheFeaturesAndBadShapes) {
  const int dims[] = {1, 2, 4, 4};
  const cv::Mat features(4, dims, CV_32F, cv::Scalar(1));
  cv::Mat out;
  // Both layouts must refuse the same inputs, so a check made for only one of them would be
  // noticed here.
  for (const auto layout : {feature_layout::nchw, feature_layout::nhwc}) {
    // There is one image, so index 1 is already outside. The fractional index 0.5 below must be
    // refused too, not cut down to 0.
    const cv::Mat far = (cv::Mat_<float>(1, 5) << 1, 0, 0, 10, 10);
    EXPECT_THROW(roi_max_pool(features, layout, far, 2, 2, 1.f, out), std::invalid_argument);
    const cv::Mat half = (cv::Mat_<float>(1, 5) << 0.5f, 0, 0, 10, 10);
    EXPECT_THROW(roi_max_pool(features, layout, half, 2, 2, 1.f, out), std::invalid_argument);
    const cv::Mat four = (cv::Mat_<float>(1, 4) << 0, 0, 10, 10);
    EXPECT_THROW(roi_max_pool(features, layout, four, 2, 2, 1.f, out), std::invalid_argument);
    const cv::Mat ok = (cv::Mat_<float>(1, 5) << 0, 0, 0, 3, 3);
    // reshape(1, 2) leaves a 2 x 16 matrix with two dimensions, so it is the missing dimensions
    // that must be refused here; the region itself is valid.
    EXPECT_THROW(roi_max_pool(features.reshape(1, 2), layout, ok, 2, 2, 1.f, out), std::invalid_argument);
    EXPECT_THROW(roi_max_pool(features, layout, ok, 0, 2, 1.f, out), std::invalid_argument);
  }
}

}  // namespace
}  // namespace odp
