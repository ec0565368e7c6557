// Tile merging (--merge_tiles): the pure steps and the command-line tool's
// detector on a fabricated 2 x 2 tiling whose tiles overlap by 40 pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "case_name.h"
#include "fixed_config.h"
#include "postprocess/cal_iou.h"
#include "postprocess/merge.h"
#include <od_pred/merge_tiles.h>
#include "scripted_detector.h"
#include "temp_folder.h"
#include "tile_merge_detector.h"

namespace odp {
namespace {

using testing_support::fixed_config;
using testing_support::raw_tile;

// ---- the pure steps

pair_merge merge_above(double thresh) {
  return [thresh](const det& a, const det& b) { return merge_det(a, b, "MAX", thresh); };
}

TEST(MergeAcrossTiles, FusesRowsOfDifferentTilesOnly) {
  // Rows 0 and 1 share tile 0; row 2 (tile 1) overlaps both. It fuses with
  // row 0 first; the fused row holds tile 0, so row 1 stays apart.
  const std::vector<tiled_row> rows = {{{0, 0, 10, 10, 0.5f}, {0}},
                                       {{1, 1, 11, 11, 0.4f}, {0}},
                                       {{0, 0, 10, 11, 0.9f}, {1}}};
  const auto out = merge_across_tiles(rows, merge_above(0.5));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].row, (det{1, 1, 11, 11, 0.4f}));
  EXPECT_EQ(out[0].tiles, (std::vector<std::size_t>{0}));
  EXPECT_EQ(out[1].row, (det{0, 0, 10, 11, 0.9f}));
  EXPECT_EQ(out[1].tiles, (std::vector<std::size_t>{0, 1}));
}

TEST(MergeAcrossTiles, FusedRowsFuseAgainWithFurtherTiles) {
  const std::vector<tiled_row> rows = {{{0, 0, 10, 10, 0.5f}, {0}},
                                       {{1, 0, 11, 10, 0.6f}, {1}},
                                       {{2, 0, 12, 10, 0.7f}, {2}}};
  const auto out = merge_across_tiles(rows, merge_above(0.5));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].row, (det{0, 0, 12, 10, 0.7f}));
  EXPECT_EQ(out[0].tiles, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(TagTiles, CountsPerTileTagTheGatheredRows) {
  const det_dict gathered = {{"a", {{0, 0, 1, 1, .9f}, {2, 2, 3, 3, .8f}, {4, 4, 5, 5, .7f}}},
                             {"b", {{0, 0, 1, 1, .5f}}}};
  const auto tagged = tag_tiles(gathered, {{{"a", 1}}, {{"b", 1}}, {{"a", 2}}});
  ASSERT_EQ(tagged.at("a").size(), 3u);
  EXPECT_EQ(tagged.at("a")[0].tiles, (std::vector<std::size_t>{0}));
  EXPECT_EQ(tagged.at("a")[1].tiles, (std::vector<std::size_t>{2}));
  EXPECT_EQ(tagged.at("a")[2].tiles, (std::vector<std::size_t>{2}));
  EXPECT_EQ(tagged.at("b")[0].tiles, (std::vector<std::size_t>{1}));

  // After a filter dropped a row: each row finds its tile by its values; a
  // row of equal values takes the next one; an unknown row a tile of its own.
  const det_dict filtered = {{"a", {{4, 4, 5, 5, .7f}, {9, 9, 9, 9, .1f}}},
                             {"b", {{0, 0, 1, 1, .5f}, {0, 0, 1, 1, .5f}}}};
  const auto found = tiles_of_rows(filtered, tagged);
  EXPECT_EQ(found.at("a")[0].tiles, (std::vector<std::size_t>{2}));
  EXPECT_EQ(found.at("a")[1].tiles, (std::vector<std::size_t>{3}));
  EXPECT_EQ(found.at("b")[0].tiles, (std::vector<std::size_t>{1}));
  EXPECT_EQ(found.at("b")[1].tiles, (std::vector<std::size_t>{4}));
}

// ---- the tool's detector on a scripted network

using testing_support::existing_weights;

std::shared_ptr<fixed_config> a_and_b() {
  return std::make_shared<fixed_config>(class_index_map{{"a", 1}, {"b", 2}},
                                        class_confidence_map{{"a", 0.1}, {"b", 0.1}});
}

// A 200 x 200 image in 2 x 2 tiles with pad 20: tile 0 (0, 0)-(120, 120),
// tile 1 (80, 0)-(200, 120), tile 2 (0, 80)-(120, 200), tile 3 (80, 80)-
// (200, 200). Raw boxes are in tile coordinates.
//  - one object of class a across the border x = 100, seen by tiles 0 and 1:
//    (85, 20, 115, 60) 0.9 and (86, 22, 116, 62) 0.8 in the image;
//  - two overlapping boxes of class a inside tile 0 (a suppression threshold
//    of 0.95 keeps both): (10, 10, 50, 50) 0.7, (12, 12, 52, 52) 0.6;
//  - a box of class b on the same object in tile 1: never fused with a;
//  - tiles 2 and 3: class a at (90, 110, 118, 150) 0.65 and (100, 110, 140,
//    150) 0.55, IoU 0.36.
std::deque<raw_tile> border_tiles() {
  std::deque<raw_tile> t;
  t.push_back(raw_tile(3, 3)
                  .set(0, 1, {85, 20, 115, 60}, 0.9f)
                  .set(1, 1, {10, 10, 50, 50}, 0.7f)
                  .set(2, 1, {12, 12, 52, 52}, 0.6f));
  t.push_back(raw_tile(2, 3).set(0, 1, {6, 22, 36, 62}, 0.8f).set(1, 2, {5, 20, 35, 60}, 0.5f));
  t.push_back(raw_tile(1, 3).set(0, 1, {90, 30, 118, 70}, 0.65f));
  t.push_back(raw_tile(1, 3).set(0, 1, {20, 30, 60, 70}, 0.55f));
  return t;
}

const std::vector<std::string> tiling = {"--net", existing_weights(), "--conf_thresh", "0.1",
                                         "--nms_thresh", "0.95", "--splits_num", "2",
                                         "--splits_pad", "20"};

template <class Base>
class scripted : public Base {
 public:
  using Base::Base;
  void init_caffe() override {}
  im_detect_result im_detect(const net_handle&, const image& im) override {
    sizes.push_back(im.size());
    raw_tile t = outputs.front();
    outputs.pop_front();
    return {t.scores, t.boxes};
  }
  std::deque<raw_tile> outputs = border_tiles();
  std::vector<cv::Size> sizes;  // of the images im_detect was given
};

const det t0_obj{85, 20, 115, 60, 0.9f}, t0_a{10, 10, 50, 50, 0.7f}, t0_b{12, 12, 52, 52, 0.6f},
    t1_obj{86, 22, 116, 62, 0.8f}, t2{90, 110, 118, 150, 0.65f}, t3{100, 110, 140, 150, 0.55f};
const det fused_obj{85, 20, 116, 62, 0.9f}, fused_23{90, 110, 140, 150, 0.65f};
const det_rows class_b{{85, 20, 115, 60, 0.5f}};

const double iou_23 = cal_iou(t2, t3);

struct tile_case {
  std::string what;
  double iou_min;
  det_rows class_a;
};

void PrintTo(const tile_case& c, std::ostream* os) { *os << c.what; }

class TileMergeDetector : public ::testing::TestWithParam<tile_case> {};

TEST_P(TileMergeDetector, FusesSameClassBoxesOfDifferentTiles) {
  scripted<host::tile_merge_detector> det(a_and_b(), tiling, GetParam().iou_min);
  const pred_result r = det.pred_img(image(200, 200, CV_8UC3, cv::Scalar(0)));
  ASSERT_TRUE(r.dets);
  EXPECT_EQ(r.dets->at("a"), GetParam().class_a);
  EXPECT_EQ(r.dets->at("b"), class_b);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TileMergeDetector,
    ::testing::Values(
        tile_case{"at 0.5 the border object is one box", 0.5,
                  {t0_a, t0_b, t2, t3, fused_obj}},
        tile_case{"at the pair's own IoU both pairs fuse", iou_23,
                  {t0_a, t0_b, fused_obj, fused_23}},
        tile_case{"just above the pair's IoU it stays apart",
                  std::nextafter(iou_23, 1.0), {t0_a, t0_b, t2, t3, fused_obj}},
        tile_case{"a small IoU still never fuses boxes of one tile", 0.01,
                  {t0_a, t0_b, fused_obj, fused_23}}),
    testing_support::case_name{});

TEST(TileMergeDetector, PlainDetectorKeepsEveryBox) {
  scripted<od_pred> plain(a_and_b(), tiling);
  const pred_result r = plain.pred_img(image(200, 200, CV_8UC3, cv::Scalar(0)));
  ASSERT_TRUE(r.dets);
  EXPECT_EQ(r.dets->at("a"), (det_rows{t0_obj, t0_a, t0_b, t1_obj, t2, t3}));
}

TEST(TileMergeDetector, OneTileFusesNothing) {
  std::vector<std::string> one_tile = {"--net", existing_weights(), "--nms_thresh", "0.95"};
  scripted<host::tile_merge_detector> det(a_and_b(), one_tile, 0.01);
  det.outputs = {raw_tile(2, 3).set(0, 1, {10, 10, 50, 50}, 0.7f).set(1, 1, {12, 12, 52, 52}, 0.6f)};
  const pred_result r = det.pred_img(image(200, 200, CV_8UC3, cv::Scalar(0)));
  ASSERT_TRUE(r.dets);
  EXPECT_EQ(r.dets->at("a"), (det_rows{t0_a, t0_b}));
}

TEST(TileMergeDetector, RefusesAnIouOutsideZeroToOne) {
  for (const double v : {0.0, -0.5, 1.5, std::nan("")})
    EXPECT_THROW(host::tile_merge_detector(a_and_b(), tiling, v), std::invalid_argument) << v;
  EXPECT_NO_THROW(host::tile_merge_detector(a_and_b(), tiling, 1.0));
}

// ---- overlap over the smaller box, and the whole-image pass

TEST(CalIos, IntersectionOverTheSmallerBox) {
  struct c {
    det a, b;
    double ios;
  };
  const std::vector<c> cases = {
      {{0, 0, 10, 10, 1}, {0, 0, 10, 10, 1}, 1.0},       // the same box
      {{0, 0, 100, 100, 1}, {10, 10, 20, 20, 1}, 1.0},   // one inside the other
      {{0, 0, 10, 10, 1}, {5, 0, 25, 10, 1}, 0.5},       // half of the smaller
      {{0, 0, 10, 10, 1}, {10, 0, 20, 10, 1}, 0.0},      // touching edges
      {{0, 0, 10, 10, 1}, {20, 20, 30, 30, 1}, 0.0},     // apart
      {{0, 0, 10, 10, 1}, {5, 5, 5, 15, 1}, 0.0},        // an empty box
  };
  for (const auto& k : cases) {
    EXPECT_DOUBLE_EQ(cal_ios(k.a, k.b), k.ios) << k.a[0] << "," << k.b[0];
    EXPECT_DOUBLE_EQ(cal_ios(k.b, k.a), k.ios) << "symmetric";
  }
}

TEST(TileOverlap, NamedIouOrIos) {
  EXPECT_EQ(tile_overlap_named("iou"), tile_overlap::iou);
  EXPECT_EQ(tile_overlap_named("ios"), tile_overlap::ios);
  for (const char* bad : {"", "IOU", "io", "ios "})
    EXPECT_THROW(tile_overlap_named(bad), std::invalid_argument) << bad;
}

// One object of class a across the tiles' border, (60, 20)-(180, 60) in the
// image: tile 0 sees its left part (60, 20)-(119, 60), tile 1 its right part
// (80, 20)-(180, 60); tiles 2 and 3 see nothing; the whole-image pass (a
// fifth image, when asked) sees it whole.
std::deque<raw_tile> cut_object_tiles() {
  return {raw_tile(1, 3).set(0, 1, {60, 20, 119, 60}, 0.7f),
          raw_tile(1, 3).set(0, 1, {0, 20, 100, 60}, 0.8f), raw_tile(0, 3), raw_tile(0, 3),
          raw_tile(1, 3).set(0, 1, {60, 20, 180, 60}, 0.9f)};
}

struct overlap_case {
  std::string what;
  tile_overlap metric;
  bool whole_image;
  det_rows class_a;
};

void PrintTo(const overlap_case& c, std::ostream* os) { *os << c.what; }

class TileMergeOverlap : public ::testing::TestWithParam<overlap_case> {};

TEST_P(TileMergeOverlap, JoinsThePartsOfACutObject) {
  const overlap_case& c = GetParam();
  scripted<host::tile_merge_detector> det(a_and_b(), tiling, 0.5, c.metric);
  det._whole_image_pass = c.whole_image;
  det.outputs = cut_object_tiles();
  const pred_result r = det.pred_img(image(200, 200, CV_8UC3, cv::Scalar(0)));
  ASSERT_TRUE(r.dets);
  EXPECT_EQ(r.dets->at("a"), c.class_a);
  ASSERT_EQ(det.sizes.size(), c.whole_image ? 5u : 4u);
  EXPECT_EQ(det.sizes.front(), cv::Size(120, 120));
  if (c.whole_image) {
    EXPECT_EQ(det.sizes.back(), cv::Size(200, 200)) << "the whole image last";
  }
  // The mark images outline the tiles alone.
  ASSERT_TRUE(r.marks.split_locs);
  EXPECT_EQ(r.marks.split_locs->size(), 4u);
}

// The two parts overlap by IoU 39/120 and by IoS 39/59; the left part and
// the whole box by IoU 59/120 and IoS 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, TileMergeOverlap,
    ::testing::Values(
        overlap_case{"iou keeps the parts apart", tile_overlap::iou, false,
                     {{60, 20, 119, 60, 0.7f}, {80, 20, 180, 60, 0.8f}}},
        overlap_case{"ios joins the parts into the box holding both", tile_overlap::ios, false,
                     {{60, 20, 180, 60, 0.8f}}},
        overlap_case{"iou with the whole image joins only the larger part", tile_overlap::iou,
                     true, {{60, 20, 119, 60, 0.7f}, {60, 20, 180, 60, 0.9f}}},
        overlap_case{"ios with the whole image: one box, its score", tile_overlap::ios, true,
                     {{60, 20, 180, 60, 0.9f}}}),
    testing_support::case_name{});

TEST(TileMergeDetector, OneTileGetsNoWholeImagePass) {
  std::vector<std::string> one_tile = {"--net", existing_weights(), "--nms_thresh", "0.95"};
  scripted<host::tile_merge_detector> det(a_and_b(), one_tile, 0.5, tile_overlap::ios);
  det._whole_image_pass = true;
  det.outputs = {raw_tile(1, 3).set(0, 1, {10, 10, 50, 50}, 0.7f)};
  const pred_result r = det.pred_img(image(200, 200, CV_8UC3, cv::Scalar(0)));
  ASSERT_TRUE(r.dets);
  EXPECT_EQ(det.sizes.size(), 1u) << "the one tile is the whole image already";
  EXPECT_EQ(r.dets->at("a"), (det_rows{t0_a}));
}

}  // namespace
}  // namespace odp
