// The image prediction pipeline: tile assembly, the post-processing order,
// the mark copies, early returns and coordinates, with scripted network
// output instead of a network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "case_name.h"
#include "log_capture.h"
#include "pipeline/coordinates.h"
#include "pipeline/tile_assembly.h"
#include "scripted_detector.h"
#include "temp_folder.h"

namespace odp {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::fixed_config;
using testing_support::raw_tile;
using testing_support::scripted_detector;

// ---- tile assembly

struct placement_case {
  std::string what;
  det row;
  tile_loc loc;
  // Moves the first corner up and left and the second one down and right by this amount; a
  // negative value shrinks the box.
  int margin;
  det expected;
};
void PrintTo(const placement_case& c, std::ostream* os) { *os << c.what; }

class TilePlacement : public testing::TestWithParam<placement_case> {};

TEST_P(TilePlacement, MovesTruncatedCoordinatesAndClipsToTheResizedImage) {
  const auto& c = GetParam();
  det_rows rows{c.row};
  // Works on the rows in place: truncate, add the tile origin, then apply the margin. In the first
  // case x1 is 10.7 cut to 10, plus 100, minus 5, giving 105, and x2 is 30 + 100 + 5 = 135. The
  // score is left as it was.
  place_tile_rows(rows, c.loc, c.margin, /*h_resize=*/480, /*w_resize=*/640);
  EXPECT_EQ(rows, det_rows{c.expected});
}

// NaN is unequal even to itself, so a result that kept it could never match; the case expects 0 in
// its place.
const float nan_f = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, TilePlacement,
    testing::Values(
        placement_case{"origin_100_50_margin_5", {10.7f, 20.2f, 30.9f, 40.5f, 0.9f}, {100, 50, 300, 250}, 5,
                       {105, 65, 135, 95, 0.9f}},
        placement_case{"margin_below_zero_clips_to_0", {2, 3, 20, 30, 0.5f}, {0, 0, 320, 240}, 5,
                       {0, 0, 25, 35, 0.5f}},
        placement_case{"right_and_bottom_edges_are_the_sizes", {10, 10, 300, 200, 0.5f}, {400, 300, 640, 480}, 0,
                       {410, 310, 640, 480, 0.5f}},
        placement_case{"negative_values_truncate_toward_zero", {-0.7f, -1.5f, 5.9f, 6.2f, 0.4f}, {10, 10, 100, 100}, 0,
                       {10, 9, 15, 16, 0.4f}},
        placement_case{"nan_and_huge_values_stay_in_bounds", {nan_f, 1e30f, 1e30f, -1e30f, 0.3f}, {0, 0, 640, 480}, 0,
                       {0, 1e30f, 640, -1e30f, 0.3f}},
        placement_case{"margin_below_zero_shrinks", {10, 10, 40, 30, 0.5f}, {100, 50, 300, 250}, -5,
                       {115, 65, 135, 75, 0.5f}},
        placement_case{"margin_below_zero_never_inverts", {10, 10, 14, 31, 0.5f}, {100, 50, 300, 250}, -5,
                       {112, 65, 112, 76, 0.5f}},
        placement_case{"margin_below_zero_both_sides_collapse", {10, 10, 13, 12, 0.5f}, {0, 0, 320, 240}, -5,
                       {11, 11, 11, 11, 0.5f}},
        placement_case{"collapse_at_the_corner_stays_in_the_image", {0, 0, 3, 3, 0.5f}, {0, 0, 320, 240}, -5,
                       {1, 1, 1, 1, 0.5f}},
        placement_case{"collapse_at_the_far_edge_stays_in_the_image", {630, 470, 640, 480, 0.5f}, {0, 0, 640, 480}, -20,
                       {635, 475, 635, 475, 0.5f}}),
    testing_support::case_name());

// Rows of a known class are appended behind those of earlier tiles, and a class seen for the first
// time gets its own entry.
TEST(TileGathering, EarlierTilesComeFirstAndNewClassesAreAdded) {
  det_dict result;
  gather_tile(result, det_dict{{"car", {{1, 1, 2, 2, 0.9f}}}});
  gather_tile(result, det_dict{{"car", {{5, 5, 6, 6, 0.8f}}}, {"dog", {{7, 7, 8, 8, 0.7f}}}});
  EXPECT_EQ(result.at("car"), (det_rows{{1, 1, 2, 2, 0.9f}, {5, 5, 6, 6, 0.8f}}));
  EXPECT_EQ(result.at("dog"), (det_rows{{7, 7, 8, 8, 0.7f}}));
}

// ---- region of interest and the way back

options_record roi_options(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2) {
  options_record r;
  r.set("roi_x1", x1);
  r.set("roi_y1", y1);
  r.set("roi_x2", x2);
  r.set("roi_y2", y2);
  return r;
}

TEST(RegionOfInterest, SetOnlyWhenAllFourHoldAndCutBackToTheImage) {
  // The image size is passed as height then width, while cv::Rect holds x, y, width, height: 100
  // and 200 give a rectangle 200 wide and 100 high. With -1 the options count as unset.
  EXPECT_EQ(region_of_interest(roi_options(-1, -1, -1, -1), 100, 200), cv::Rect(0, 0, 200, 100));
  EXPECT_EQ(region_of_interest(roi_options(10, 10, 10, 50), 100, 200), cv::Rect(0, 0, 200, 100))
      << "x2 equal to x1 leaves the whole image";
  EXPECT_EQ(region_of_interest(roi_options(0, 0, 50, 40), 100, 200), cv::Rect(0, 0, 50, 40))
      << "0 counts as set";
  // The far corner is cut back to (200, 100), which leaves a width of 200 - 150 = 50 and a height
  // of 100 - 20 = 80.
  EXPECT_EQ(region_of_interest(roi_options(150, 20, 900, 900), 100, 200), cv::Rect(150, 20, 50, 80));
  try {
    // The region starts at x 300 in an image 200 wide, so nothing would remain after cutting. That
    // is an error, unlike unset options, which mean the whole image.
    region_of_interest(roi_options(300, 0, 400, 50), 100, 200);
    FAIL() << "a region outside the image must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("roi_x1=300"));
    EXPECT_THAT(e.what(), HasSubstr("outside the image"));
  }
}

TEST(InputCoordinates, DivideByTheFactorsTruncateAndAddTheOrigin) {
  // The first factor is for x and the second for y: 101 / 0.5 + 10 = 212 and 51 / 1.5 + 20 = 54.
  // The score is not scaled.
  const det_dict mapped =
      to_input_coordinates(det_dict{{"car", {{101, 51, 203, 99, 0.9f}}}}, 0.5, 1.5, {10, 20});
  EXPECT_EQ(mapped.at("car"), (det_rows{{212, 54, 416, 86, 0.9f}}));
  EXPECT_EQ(to_input_coordinates(tile_locs{{0, 0, 100, 50}}, 0.5, 0.5, {3, 4}),
            (tile_locs{{3, 4, 203, 104}}));
  // A zero factor is refused even when the table holds no row to divide.
  EXPECT_THROW(to_input_coordinates(det_dict{}, 0.0, 1.0, {}), std::invalid_argument);
}

// ---- pred_img

using testing_support::existing_weights;

// The indexes are the class columns of a scripted tile, so column 1 holds car scores and column 2
// dog scores.
std::shared_ptr<fixed_config> car_and_dog() {
  return std::make_shared<fixed_config>(class_index_map{{"car", 1}, {"dog", 2}},
                                        class_confidence_map{{"car", 0.5}, {"dog", 0.5}});
}

// The weights file has to exist, since pred_img gives up before starting the network when it is
// missing. The low conf_thresh of 0.1 lets scripted rows through, so that the thresholds of the
// classes decide later on.
std::vector<std::string> args_with(std::vector<std::string> extra) {
  std::vector<std::string> args{"--net", existing_weights(), "--conf_thresh", "0.1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Leaves out total, which the tests compare with this sum. They ask for greater or equal because
// total may also hold time spent between stages.
double stages_sum(const pred_timings& t) {
  return t.init + t.resize + t.split + t.detect + t.filter_conf + t.merge + t.scale;
}

TEST(PredImgEarlyReturns, MissingWeightsLeavesTheNetworkAloneAndReturnsNothing) {
  testing_support::log_capture log;
  scripted_detector det(car_and_dog(), std::vector<std::string>{"--net", "/no/such/dir/w.caffemodel"});
  const pred_result r = det.pred_img(image(20, 20, CV_8UC3, cv::Scalar::all(0)));
  EXPECT_FALSE(r.dets.has_value());
  // An empty call list proves that the check for the file comes before init_caffe.
  EXPECT_TRUE(det.calls.empty()) << "neither init_caffe nor a hook may run";
  EXPECT_THAT(log.lines, ElementsAre("/no/such/dir/w.caffemodel not exist!"));
  EXPECT_GE(r.tm.total, 0.0);
  // Comparing with exactly 0 is sound here because no stage ran to set its time.
  EXPECT_EQ(stages_sum(r.tm), 0.0);
  EXPECT_TRUE(r.marks.mark_dets_all.empty());
  EXPECT_TRUE(r.marks.mark_dets_merge.empty());
  EXPECT_FALSE(r.marks.split_locs.has_value());
  EXPECT_EQ(r.marks.resize_scale_w, 1.0);
  EXPECT_EQ(r.marks.resize_scale_h, 1.0);
}

TEST(PredImgEarlyReturns, AbsentImageIsReportedAfterTheNetworkStart) {
  testing_support::log_capture log;
  scripted_detector det(car_and_dog(), args_with({}));
  const pred_result r = det.pred_img(image());
  EXPECT_FALSE(r.dets.has_value());
  EXPECT_THAT(det.calls, ElementsAre("init_caffe"));
  EXPECT_THAT(log.lines, ElementsAre("incorrect image!"));
  // The init time is left out of this sum because the network has already been started when the
  // image is looked at.
  EXPECT_EQ(r.tm.resize + r.tm.split + r.tm.detect + r.tm.filter_conf + r.tm.merge + r.tm.scale, 0.0);
  EXPECT_GE(r.tm.total, r.tm.init);
  EXPECT_FALSE(r.marks.split_locs.has_value());
}

TEST(PredImgBadInput, NamesTheProblem) {
  scripted_detector det(car_and_dog(), args_with({}));
  try {
    det.pred_img(image(20, 20, CV_16UC3, cv::Scalar::all(0)));
    FAIL() << "a 16-bit image must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("8-bit"));
  }
  // A monostate holds no value at all, so the option is unset, which is a different case from a
  // path that does not exist.
  det.set_arg("caffemodel", std::monostate{});
  try {
    det.pred_img(image(20, 20, CV_8UC3, cv::Scalar::all(0)));
    FAIL() << "an unset caffemodel must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("caffemodel"));
  }
}

// Options set by the host bypass the parser: one too large for the int
// the pipeline needs is an error naming it, never a value cut to 32 bits.
TEST(PredImgBadInput, OptionBeyondAnIntIsAnErrorNamingIt) {
  for (const char* name : {"splits_pad", "resize_w", "bbox_pred_margin", "splits_num"}) {
    // Each option gets a fresh detector; otherwise the bad value from the round before could be
    // the one reported.
    scripted_detector det(car_and_dog(), args_with({}));
    // The shift is done in 64 bits because an int cannot hold the result. The low 32 bits of this
    // value are all zero, so cutting it down would silently give 0.
    det.set_arg(name, std::int64_t{1} << 40);
    EXPECT_THAT([&] { det.pred_img(image(20, 20, CV_8UC3, cv::Scalar::all(0))); },
                testing::ThrowsMessage<std::invalid_argument>(HasSubstr(fmt::format(
                    "option {} must be a whole number from -2147483648 to 2147483647, got "
                    "1099511627776",
                    name))));
  }
}

// A pad larger than any image makes every tile the whole image.
TEST(PredImgTiles, LargestPadGivesWholeImageTiles) {
  // The pad is the largest int, so adding it to a tile edge in int arithmetic would overflow
  // before the edge could be cut back to the image.
  scripted_detector det(car_and_dog(),
                        args_with({"--splits_num", "2", "--splits_pad", "2147483647"}));
  const pred_result r = det.pred_img(image(30, 40, CV_8UC3, cv::Scalar::all(0)));
  ASSERT_TRUE(r.marks.split_locs.has_value());
  // A splits_num of 2 cuts both directions, giving 2 x 2 = 4 tiles. The image has 30 rows and 40
  // columns, so each tile ends at (40, 30).
  EXPECT_EQ(*r.marks.split_locs, tile_locs(4, tile_loc{0, 0, 40, 30}));
  EXPECT_THAT(det.tile_sizes, testing::Each(cv::Size(40, 30)));
}

// Records the post-processing calls and passes tables through unchanged,
// except that the confidence filter drops the class "dog".
class sequence_recorder : public scripted_detector {
 public:
  using scripted_detector::scripted_detector;
  det_dict filter_confidence(const det_dict& d) override {
    calls.push_back("filter_confidence");
    det_dict out = d;
    // Losing a class here makes the table before the filters differ from the one before the merge,
    // so the two mark copies can be told apart.
    out.erase("dog");
    return out;
  }
  det_dict filter_bbox_size(const det_dict& d) override { return record("filter_bbox_size", d); }
  det_dict filter_bbox_location(const det_dict& d, int h, int w) override {
    // Kept as height then width, the order of the parameters, so a swapped call shows up when
    // compared with {100, 200}.
    sizes_seen = {h, w};
    return record("filter_bbox_location", d);
  }
  det_dict merge_results(const det_dict& d) override { return record("merge_results", d); }
  // The factors are ignored, so this recorder shows whether and when scaling is called but not its
  // arithmetic.
  det_dict scale_results(const det_dict& d, double, double) override { return record("scale_results", d); }
  det_dict add_bbox_out_margin(const det_dict& d, int h, int w) override {
    margin_sizes = {h, w};
    return record("add_bbox_out_margin", d);
  }
  det_dict rename_results(const det_dict& d) override { return record("rename_results", d); }
  void before_output_results(det_dict& d) override {
    calls.push_back("before_output_results");
    // Adds a second car row through the reference. A mark copy that shared its data with the
    // result would show this row as well.
    d["car"].push_back({0, 0, 1, 1, 0.99f});  // changed in place after the copies
  }
  // Logs the name and returns a copy of the table, so the next step receives the same rows.
  det_dict record(const char* name, const det_dict& d) {
    calls.push_back(name);
    return d;
  }
  // Both start at zero, so a hook that never ran is not mistaken for one that got the image size.
  std::array<int, 2> sizes_seen{}, margin_sizes{};
};

raw_tile car_and_dog_tile() {
  raw_tile t(2, 3);
  // The arguments are row, class column, box and score: row 0 is a car with 0.9, row 1 a dog with
  // 0.8.
  t.set(0, 1, {10, 10, 30, 30}, 0.9f).set(1, 2, {40, 40, 60, 60}, 0.8f);
  return t;
}

struct sequence_case {
  std::string what;
  std::vector<std::string> args;
  std::vector<std::string> post_calls;  // after filter_result
};
void PrintTo(const sequence_case& c, std::ostream* os) { *os << c.what; }

class PredImgSequence : public testing::TestWithParam<sequence_case> {};

TEST_P(PredImgSequence, CallsEveryStepThroughTheDetectorInOrder) {
  const auto& c = GetParam();
  sequence_recorder det(car_and_dog(), args_with(c.args));
  det.outputs.push_back(car_and_dog_tile());
  const pred_result r = det.pred_img(image(100, 200, CV_8UC3, cv::Scalar::all(90)));
  ASSERT_TRUE(r.dets.has_value());
  // These three calls open every case. im_detect occurs once because the default options give a
  // single tile.
  std::vector<std::string> expected{"init_caffe", "before_pred_image", "im_detect"};
  expected.insert(expected.end(), c.post_calls.begin(), c.post_calls.end());
  EXPECT_EQ(det.calls, expected);
  EXPECT_GE(r.tm.total, stages_sum(r.tm));
}

// The steps common to all cases, ending with the merge; the optional ones come after it.
const std::vector<std::string> filters{"filter_confidence", "filter_bbox_size", "filter_bbox_location",
                                       "merge_results"};
// Takes head by value, so extending it leaves the shared list filters unchanged for the next case.
std::vector<std::string> then(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A resize factor other than 1 adds scale_results right after the merge, and a positive outer
// margin adds add_bbox_out_margin before the renaming. With the defaults neither is called.
INSTANTIATE_TEST_SUITE_P(
    Cases, PredImgSequence,
    testing::Values(
        sequence_case{"defaults_skip_scale_and_margin", {},
                      then(filters, {"rename_results", "before_output_results"})},
        sequence_case{"resize_calls_scale", {"--resize_scale", "0.5"},
                      then(filters, {"scale_results", "rename_results", "before_output_results"})},
        sequence_case{"positive_margin_calls_margin", {"--bbox_out_margin", "3"},
                      then(filters, {"add_bbox_out_margin", "rename_results", "before_output_results"})}),
    testing_support::case_name());

TEST(PredImgMarks, CopiesAreTakenBeforeTheFiltersAndBeforeTheMergeOnlyWithSaveMark) {
  // The outer margin is set only so that add_bbox_out_margin runs and records the sizes; the
  // recorder returns the boxes unchanged.
  sequence_recorder det(car_and_dog(), args_with({"--save_mark", "True", "--bbox_out_margin", "2"}));
  det.outputs.push_back(car_and_dog_tile());
  const pred_result r = det.pred_img(image(100, 200, CV_8UC3, cv::Scalar::all(90)));
  ASSERT_TRUE(r.dets.has_value());
  EXPECT_EQ(r.marks.mark_dets_all,
            (det_dict{{"car", {{10, 10, 30, 30, 0.9f}}}, {"dog", {{40, 40, 60, 60, 0.8f}}}}));
  EXPECT_EQ(r.marks.mark_dets_merge, (det_dict{{"car", {{10, 10, 30, 30, 0.9f}}}}))
      << "after the filters; the hook's in-place change must not reach the copy";
  // One row comes from the tile and one from the hook.
  EXPECT_EQ(r.dets->at("car").size(), 2u) << "the hook's change stays in the result";
  EXPECT_EQ(det.sizes_seen, (std::array<int, 2>{100, 200}));
  EXPECT_EQ(det.margin_sizes, (std::array<int, 2>{100, 200}));

  // The same tile without save_mark must leave both copies empty.
  sequence_recorder off(car_and_dog(), args_with({}));
  off.outputs.push_back(car_and_dog_tile());
  const pred_result r_off = off.pred_img(image(100, 200, CV_8UC3, cv::Scalar::all(90)));
  EXPECT_TRUE(r_off.marks.mark_dets_all.empty());
  EXPECT_TRUE(r_off.marks.mark_dets_merge.empty());
}

TEST(PredImgTiles, RowsOfEachTileMoveByItsOriginAndEarlierTilesComeFirst) {
  sequence_recorder det(car_and_dog(), args_with({"--splits_num", "2", "--splits_kernel", "1",
                                                  "--bbox_pred_margin", "1", "--save_mark", "True"}));
  raw_tile first(1, 3), second(1, 3);
  first.set(0, 1, {10, 10, 20, 20}, 0.9f);
  second.set(0, 1, {5, 5, 15, 15}, 0.8f);
  // Only two outputs are scripted for four tiles; the last two tiles add no rows to the expected
  // table.
  det.outputs = {first, second};
  const pred_result r = det.pred_img(image(100, 200, CV_8UC3, cv::Scalar::all(90)));
  ASSERT_TRUE(r.dets.has_value());
  ASSERT_TRUE(r.marks.split_locs.has_value());
  // The tiles run row by row, left to right, so the second one starts at (100, 0).
  EXPECT_EQ(*r.marks.split_locs,
            (tile_locs{{0, 0, 100, 50}, {100, 0, 200, 50}, {0, 50, 100, 100}, {100, 50, 200, 100}}));
  EXPECT_EQ(det.tile_sizes.size(), 4u);
  // The margin of 1 widens the first box from 10-20 to 9-21. In the second tile x runs from 5 +
  // 100 - 1 = 104 to 15 + 100 + 1 = 116, while y only gets the margin, giving 4 to 16.
  EXPECT_EQ(r.marks.mark_dets_all.at("car"), (det_rows{{9, 9, 21, 21, 0.9f}, {104, 4, 116, 16, 0.8f}}));
}

TEST(PredImgCoordinates, RegionOfInterestOnAGreyImageEndsInInputCoordinates) {
  // 400 x 300 single-channel input, region (100, 50)-(300, 250) halved to
  // 100 x 100: a network box at (10, 20, 30, 40) is (120, 90, 160, 130) in
  // the input, while the mark copy keeps the resized-region coordinates.
  scripted_detector det(car_and_dog(),
                        args_with({"--roi_x1", "100", "--roi_y1", "50", "--roi_x2", "300", "--roi_y2", "250",
                                   "--resize_scale", "0.5", "--save_mark", "True"}));
  raw_tile t(1, 3);
  t.set(0, 1, {10, 20, 30, 40}, 0.9f);
  det.outputs.push_back(t);
  const pred_result r = det.pred_img(image(300, 400, CV_8UC1, cv::Scalar::all(7)));
  ASSERT_TRUE(r.dets.has_value());
  // The region is 200 x 200, and halved it fits one tile of 100 x 100.
  EXPECT_EQ(det.tile_sizes, std::vector<cv::Size>{cv::Size(100, 100)});
  EXPECT_EQ(r.marks.resize_scale_w, 0.5);
  // Each value is divided by the factor and moved by the region's corner: 10 / 0.5 + 100 = 120 and
  // 20 / 0.5 + 50 = 90.
  EXPECT_EQ(r.dets->at("car"), (det_rows{{120, 90, 160, 130, 0.9f}}));
  EXPECT_EQ(r.marks.mark_dets_all.at("car"), (det_rows{{10, 20, 30, 40, 0.9f}}));
}

TEST(PredImgGrey, TheNetworkSeesThreeEqualChannels) {
  scripted_detector det(car_and_dog(), args_with({"--gray_image", "True"}));
  // Pure blue in OpenCV's channel order. Blue has the smallest weight in the grey conversion,
  // 0.114, so 255 turns into about 29.
  image colour(10, 10, CV_8UC3, cv::Scalar(255, 0, 0));
  det.pred_img(colour);
  // This has to stop the test on failure, because reading pixels as Vec3b is only valid for a
  // three-channel 8-bit image.
  ASSERT_EQ(det.first_tile.type(), CV_8UC3);
  const auto px = det.first_tile.at<cv::Vec3b>(5, 5);
  EXPECT_EQ(px[0], px[1]);
  EXPECT_EQ(px[1], px[2]);
  EXPECT_NE(px[0], 255) << "blue alone must turn into a darker grey";
}

TEST(PredImgDefaults, FinishedTableIsTheConfidenceFilterResultAndTheLogFollowsTheSteps) {
  testing_support::log_capture log;
  // Both scripted scores pass the general threshold of 0.1, so only the dog's own limit of 0.85
  // can remove its 0.8 row.
  auto cfg = std::make_shared<fixed_config>(class_index_map{{"car", 1}, {"dog", 2}},
                                            class_confidence_map{{"car", 0.1}, {"dog", 0.85}});
  scripted_detector det(cfg, args_with({}));
  det.outputs.push_back(car_and_dog_tile());
  const pred_result r = det.pred_img(image(100, 200, CV_8UC3, cv::Scalar::all(90)));
  ASSERT_TRUE(r.dets.has_value());
  EXPECT_EQ(*r.dets, (det_dict{{"car", {{10, 10, 30, 30, 0.9f}}}})) << "dog 0.8 < its own 0.85";
  // The last hook must already see the finished table; no later step may change it.
  EXPECT_EQ(det.seen_by_last_hook, *r.dets);

  std::vector<std::string> timing_lines;
  // Cuts each timing line at its first equals sign, because the measured times differ from run to
  // run and only the step names can be compared.
  for (const auto& l : log.lines)
    if (l.find("tm_total=") != std::string::npos) timing_lines.push_back(l.substr(0, l.find('=')));
  // ElementsAre fixes both the order and the number of timing lines, so a new or moved one has to
  // be entered here.
  EXPECT_THAT(timing_lines, ElementsAre("resize_image", "im_detect", "filter_result", "filter_conf",
                                        "tm_merge", "tm_scale"));
  // At factor 1 the resize step still logs its line, with equal sizes on both sides, width before
  // height.
  EXPECT_THAT(log.lines, testing::Contains("im_resize: w(200) x h(100) -> w(200) x h(100), scale_w=1, scale_h=1"));
  // Only the start is compared, since the rest depends on the full set of options.
  EXPECT_THAT(log.lines, testing::Contains(testing::StartsWith("pred image with args: Namespace(")));
}

}  // namespace
}  // namespace odp
