// Drawing of detections, labels and tile outlines on in-memory images.
#include "outputs/drawing/detection_drawing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "case_name.h"
#include "outputs/drawing/label_point.h"
#include "outputs/images/mark_image.h"

namespace odp {
namespace {

// ---- label point

struct label_case {
  std::string what;
  bbox_i bbox;
  cv::Point expected;
};

// GoogleTest finds PrintTo through the namespace of the type and uses it to show the case by its
// description in messages.
void PrintTo(const label_case& c, std::ostream* os) { *os << c.what; }

class LabelPoint : public ::testing::TestWithParam<label_case> {};

TEST_P(LabelPoint, AboveTheBoxUnlessTooHigh) {
  EXPECT_EQ(label_text_loc(GetParam().bbox), GetParam().expected);
}

// The switch lies at y1 = 40: 40 - 20 = 20 is still used, while 39 takes y2 + 60 = 100 + 60 = 160.
// The x of the label is the left edge of the box in both branches, even when it is negative.
INSTANTIATE_TEST_SUITE_P(
    Outputs, LabelPoint,
    ::testing::Values(label_case{"y1 45 goes 20 above", {7, 45, 90, 100}, {7, 25}},
                      label_case{"y1 40 still above", {7, 40, 90, 100}, {7, 20}},
                      label_case{"y1 39 goes 60 below y2", {7, 39, 90, 100}, {7, 160}},
                      label_case{"negative box keeps its x", {-30, -10, 5, 8}, {-30, 68}},
                      label_case{"far below the image stays unclipped", {0, 0, 10, 5000}, {0, 5060}}),
    testing_support::case_name{});

TEST(LabelPointLimits, PointBeyondWholeValuesIsAnErrorNamingTheBox) {
  const int big = std::numeric_limits<int>::max();
  try {
    // y1 = 2 is too high for a label above the box, so the point would be y2 + 60, which does not
    // fit in an int when y2 is the largest one.
    label_text_loc({1, 2, 3, big});
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(big)), std::string::npos) << e.what();
  }
  // The lowest y1 cannot underflow: it sends the label below the box.
  EXPECT_EQ(label_text_loc({1, std::numeric_limits<int>::min(), 3, 4}), cv::Point(1, 64));
}

// ---- class colour

struct color_case {
  std::string what;
  std::string class_name;
  class_rename_map renames;
  bgr_color expected;
};

void PrintTo(const color_case& c, std::ostream* os) { *os << c.what; }

class ClassColor : public ::testing::TestWithParam<color_case> {
 protected:
  const class_color_map colors{{"car_front", {0, 0, 200}}, {"car_back", {0, 200, 0}},
                               {"car", {9, 9, 9}}};
};

TEST_P(ClassColor, OwnColourThenRenamingSourcesInMappingOrderThenBlue) {
  EXPECT_EQ(class_color(GetParam().class_name, colors, GetParam().renames), GetParam().expected);
}

// Colours are in blue, green, red order, so {255, 0, 0} is the blue fallback. In the first-source
// case the renaming lists car_back ahead of car_front, and the green of car_back has to win.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ClassColor,
    ::testing::Values(
        color_case{"own colour", "car_back", {}, {0, 200, 0}},
        color_case{"own colour wins over renaming", "car", {{"car_front", "car"}}, {9, 9, 9}},
        color_case{"no colour no renaming", "vehicle", {}, {255, 0, 0}},
        color_case{"first source in mapping order",
                   "vehicle",
                   {{"car_back", "vehicle"}, {"car_front", "vehicle"}},
                   {0, 200, 0}},
        color_case{"source without colour is skipped",
                   "vehicle",
                   {{"bus", "vehicle"}, {"car_front", "vehicle"}},
                   {0, 0, 200}},
        color_case{"renaming to another name does not count",
                   "vehicle",
                   {{"car_front", "truck"}},
                   {255, 0, 0}},
        color_case{"the renamed source itself is not looked up by its new name",
                   "car_front",
                   {{"car_back", "car_front"}},
                   {0, 0, 200}}),
    testing_support::case_name{});

// ---- detection drawing

cv::Vec3b px(const cv::Mat& im, int x, int y) { return im.at<cv::Vec3b>(y, x); }

// Whether any pixel of the rectangle [x0, x1) x [y0, y1) has the colour.
bool any_pixel(const cv::Mat& im, cv::Rect area, const cv::Scalar& color) {
  cv::Mat mask;
  // The area is cut to the image first, because OpenCV throws for a region that reaches outside
  // it. Equal lower and upper bounds make inRange an exact colour match.
  cv::inRange(im(area & cv::Rect(0, 0, im.cols, im.rows)), color, color, mask);
  return cv::countNonZero(mask) > 0;
}

class DetectionDrawing : public ::testing::Test {
 protected:
  // The label callback notes the box it is given before it computes the usual point, so tests can
  // check which box the drawing passes on. It captures this, so the style must not outlive the
  // fixture.
  drawing_style style() {
    return {colors, renames, [this](const image&, const bbox_i& b) {
              label_boxes.push_back(b);
              return label_text_loc(b);
            }};
  }
  // cv::Mat takes rows before columns: the image is 640 wide and 480 high, while px() takes x
  // first.
  cv::Mat im{480, 640, CV_8UC3, cv::Scalar(0, 0, 0)};
  class_color_map colors{{"car", {0, 255, 0}}};
  class_rename_map renames;
  std::vector<bbox_i> label_boxes;
};

TEST_F(DetectionDrawing, CarRowOutlineLabelAndDataLine) {
  std::ostringstream data;
  draw_detections(im, {{"car", {{10.7f, 20.2f, 110.9f, 220.0f, 0.987f}}}}, style(), &data);
  const cv::Vec3b green(0, 255, 0), black(0, 0, 0);
  // Outline on the truncated corners (10, 20) - (110, 220).
  EXPECT_EQ(px(im, 10, 120), green);
  EXPECT_EQ(px(im, 110, 120), green);
  EXPECT_EQ(px(im, 60, 20), green);
  EXPECT_EQ(px(im, 60, 220), green);
  EXPECT_EQ(px(im, 60, 120), black);   // inside
  EXPECT_EQ(px(im, 114, 120), black);  // beyond the right edge
  EXPECT_EQ(px(im, 60, 24), black);    // below the top edge
  // y1 = 20 puts the label 60 below the box: baseline 280, from x = 10.
  ASSERT_EQ(label_boxes, (std::vector<bbox_i>{{10, 20, 110, 220}}));
  // Rows 255 to 280, from the expected baseline upwards. The box ends at 220, so green here comes
  // from the label and not from the outline.
  EXPECT_TRUE(any_pixel(im, {10, 255, 160, 26}, cv::Scalar(0, 255, 0)));
  // Rows 0 to 17 lie above the outline at 20. Green there would mean that the label had been
  // placed above the box.
  EXPECT_FALSE(any_pixel(im, {0, 0, 640, 18}, cv::Scalar(0, 255, 0)));
  EXPECT_EQ(data.str(), "car 0.987\n");
}

TEST_F(DetectionDrawing, CornersAreClippedButTheLabelSeesTheUnclippedBox) {
  draw_detections(im, {{"car", {{-5.5f, 100, 700, 200, 0.5f}}}}, style(), nullptr);
  // Left edge moved to column 0, right edge to the width (its inner half
  // lands on the last column).
  EXPECT_EQ(px(im, 0, 150), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(px(im, 639, 150), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(px(im, 320, 150), cv::Vec3b(0, 0, 0));
  // -5.5 is truncated towards zero to -5, where rounding down would give -6, and 700 stays
  // although the image is 640 wide.
  EXPECT_EQ(label_boxes, (std::vector<bbox_i>{{-5, 100, 700, 200}}));
}

TEST_F(DetectionDrawing, DataLinesFollowTableAndRowOrderAndEmptyClassesDrawNothing) {
  std::ostringstream data;
  const det_dict dets{{"car", {{1, 50, 5, 60, 0.25f}, {300, 50, 320, 60, 0.5f}}},
                      {"dog", {}},
                      {"person", {{100, 300, 120, 320, 1.0f}}}};
  draw_detections(im, dets, style(), &data);
  EXPECT_EQ(data.str(), "car 0.25\ncar 0.5\nperson 1\n");
  // Two car rows and one person row; the empty dog entry asks for no label point.
  EXPECT_EQ(label_boxes.size(), 3u);
  // person has no colour: pure blue.
  EXPECT_EQ(px(im, 100, 310), cv::Vec3b(255, 0, 0));
}

TEST_F(DetectionDrawing, EmptyTableLeavesTheImageAlone) {
  std::ostringstream data;
  draw_detections(im, {}, style(), &data);
  draw_detections(im, {{"car", {}}}, style(), &data);
  // countNonZero accepts single-channel images, so reshape(1) views the three channels as one
  // wider plane without copying.
  EXPECT_EQ(cv::countNonZero(im.reshape(1)), 0);
  EXPECT_EQ(data.str(), "");
}

TEST_F(DetectionDrawing, RenamedClassTakesItsSourceColour) {
  // Has to be set before style() is called below. vehicle has no colour of its own and so takes
  // the green of car, its source.
  renames.set("car", "vehicle");
  draw_detections(im, {{"vehicle", {{100, 100, 200, 200, 0.9f}}}}, style(), nullptr);
  EXPECT_EQ(px(im, 100, 150), cv::Vec3b(0, 255, 0));
}

struct channel_case {
  std::string what;
  int type;
  cv::Scalar expected;  // of a pixel on the outline
};

void PrintTo(const channel_case& c, std::ostream* os) { *os << c.what; }

class DrawingChannels : public ::testing::TestWithParam<channel_case> {};

TEST_P(DrawingChannels, OutlineLandsOnEveryChannelLayout) {
  cv::Mat im(100, 100, GetParam().type, cv::Scalar::all(0));
  const class_color_map colors{{"car", {30, 60, 90}}};
  const class_rename_map renames;
  draw_detections(im, {{"car", {{10, 50, 90, 90, 0.9f}}}},
                  {colors, renames, [](const image&, const bbox_i& b) { return label_text_loc(b); }},
                  nullptr);
  cv::Scalar got;
  // Column 10 of row 70 lies on the left edge of the box, between y 50 and 90. The bytes are read
  // through a row pointer because the number of channels varies, and channels the image lacks stay
  // 0 in got.
  for (int c = 0; c < im.channels(); ++c) got[c] = im.ptr<uchar>(70)[10 * im.channels() + c];
  EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, DrawingChannels,
    ::testing::Values(channel_case{"grey takes the blue value", CV_8UC1, {30, 0, 0, 0}},
                      channel_case{"colour", CV_8UC3, {30, 60, 90, 0}},
                      channel_case{"with alpha drawn opaque", CV_8UC4, {30, 60, 90, 255}}),
    testing_support::case_name{});

struct bad_coord_case {
  std::string what;
  float value;
};

void PrintTo(const bad_coord_case& c, std::ostream* os) { *os << c.what; }

class BadCoordinates : public ::testing::TestWithParam<bad_coord_case> {};

TEST_P(BadCoordinates, AreAnErrorNamingTheClass) {
  cv::Mat im(50, 50, CV_8UC3, cv::Scalar::all(0));
  const class_color_map colors;
  const class_rename_map renames;
  const drawing_style st{colors, renames,
                         [](const image&, const bbox_i& b) { return label_text_loc(b); }};
  // Fields 0 to 3 are the coordinates. A fresh valid row is built each round, so one bad value at
  // a time has to cause the error; the score in field 4 is left alone.
  for (std::size_t field = 0; field < 4; ++field) {
    det row{1, 2, 3, 4, 0.5f};
    row[field] = GetParam().value;
    try {
      draw_detections(im, {{"truck", {row}}}, st, nullptr);
      // ADD_FAILURE records the failure and carries on, so the remaining fields are still tried;
      // FAIL would leave the test at the first one.
      ADD_FAILURE() << "no error for field " << field;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("class truck"), std::string::npos) << e.what();
    }
  }
}

// 1e12 is finite but far above the largest int, 2147483647, so a check for finite values alone
// would let it through.
INSTANTIATE_TEST_SUITE_P(
    Outputs, BadCoordinates,
    ::testing::Values(bad_coord_case{"nan", std::numeric_limits<float>::quiet_NaN()},
                      bad_coord_case{"infinity", std::numeric_limits<float>::infinity()},
                      bad_coord_case{"minus infinity", -std::numeric_limits<float>::infinity()},
                      bad_coord_case{"beyond int", 1e12f}),
    testing_support::case_name{});

TEST(DetectionDrawingLimits, LargestAcceptedCoordinatesDrawWithoutHarm) {
  cv::Mat im(50, 50, CV_8UC3, cv::Scalar::all(0));
  const class_color_map colors;
  const class_rename_map renames;
  const drawing_style st{colors, renames,
                         [](const image&, const bbox_i& b) { return label_text_loc(b); }};
  // 1e9 fits in an int, and so does the label point: y1 is below 40, which gives 1000000000 + 60.
  EXPECT_NO_THROW(draw_detections(im, {{"c", {{-1e9f, -1e9f, 1e9f, 1e9f, 0.5f}}}}, st, nullptr));
  // Clipped to the image: the outline runs along its border.
  EXPECT_EQ(px(im, 0, 25), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(px(im, 25, 25), cv::Vec3b(0, 0, 0));
}

// ---- tile outlines

TEST(TileOutlines, OnlyForMoreThanOneTile) {
  const tile_locs one{{0, 0, 99, 99}};
  // No list, a list with one tile and an empty list: all three have to leave the image black.
  for (const std::optional<tile_locs>& locs : {std::optional<tile_locs>{}, std::optional(one),
                                               std::optional(tile_locs{})}) {
    cv::Mat im(100, 100, CV_8UC3, cv::Scalar::all(0));
    draw_tile_outlines(im, locs);
    EXPECT_EQ(cv::countNonZero(im.reshape(1)), 0);
  }
}

TEST(TileOutlines, FourTilesEachOnItsOwnEdgesInBlue) {
  cv::Mat im(200, 200, CV_8UC3, cv::Scalar::all(0));
  // Neighbouring tiles overlap from 90 to 110. The edge at 199 is the last column or row, so tile
  // corners are inclusive.
  const tile_locs four{{0, 0, 110, 110}, {90, 0, 199, 110}, {0, 90, 110, 199}, {90, 90, 199, 199}};
  draw_tile_outlines(im, four);
  const cv::Vec3b blue(255, 0, 0), black(0, 0, 0);
  // Looks at the middle of the four edges of each tile after all are drawn, so a later tile that
  // painted over an earlier outline would show up. For the first tile the middle is (0 + 110) / 2
  // = 55.
  for (const tile_loc& t : four) {
    const int mx = (t[0] + t[2]) / 2, my = (t[1] + t[3]) / 2;
    EXPECT_EQ(px(im, t[0], my), blue);
    EXPECT_EQ(px(im, t[2], my), blue);
    EXPECT_EQ(px(im, mx, t[1]), blue);
    EXPECT_EQ(px(im, mx, t[3]), blue);
  }
  EXPECT_EQ(px(im, 50, 50), black);
  EXPECT_EQ(px(im, 100, 100), black);  // between the overlapping edges
}

// ---- marks back in the input image

TEST(MarksInInputImage, FactorsOneAndNoRegionNeedNoMapping) {
  const mark_group g{{{"car", {{10, 20, 30, 40, 0.5f}}}}, tile_locs{{0, 0, 50, 50}}, 1.0, 1.0};
  EXPECT_FALSE(marks_need_mapping(g, {0, 0}));
  const mark_group same = marks_in_input_image(g, {0, 0});
  EXPECT_EQ(same.dets, g.dets);
  EXPECT_EQ(same.split_locs, g.split_locs);
}

TEST(MarksInInputImage, HalfScaleAndRegionOriginMoveTilesAndBoxes) {
  const mark_group g{{{"car", {{10, 20, 31, 40, 0.5f}}}, {"dog", {}}},
                     tile_locs{{0, 0, 100, 100}, {100, 0, 200, 100}},
                     0.5,
                     0.25};
  ASSERT_TRUE(marks_need_mapping(g, {30, 7}));
  const mark_group m = marks_in_input_image(g, {30, 7});
  // Coordinates are divided by the factor of their axis and then moved by the origin: x 10 / 0.5 +
  // 30 = 50 and 31 / 0.5 + 30 = 92, y 20 / 0.25 + 7 = 87 and 40 / 0.25 + 7 = 167. Tiles follow the
  // same rule, for example 100 / 0.25 + 7 = 407.
  EXPECT_EQ(m.dets.at("car"), (det_rows{{50, 87, 92, 167, 0.5f}}));
  EXPECT_EQ(m.split_locs, (tile_locs{{30, 7, 230, 407}, {230, 7, 430, 407}}));
  // The marks are now in pixels of the input image, so the factors have to read 1; with the old
  // ones a second mapping would scale them again.
  EXPECT_EQ(m.resize_scale_w, 1.0);
  EXPECT_EQ(m.resize_scale_h, 1.0);
  // An origin alone also maps.
  EXPECT_TRUE(marks_need_mapping(mark_group{{}, std::nullopt, 1.0, 1.0}, {1, 0}));
}

TEST(MarksInInputImage, FactorThatIsNotPositiveIsAnError) {
  // This group has neither boxes nor tiles, so the factor is refused even when nothing would be
  // divided by it. The second call has a bad height factor and a good width factor, which shows
  // that both are checked.
  EXPECT_THROW(marks_in_input_image(mark_group{{}, std::nullopt, 0.0, 1.0}, {0, 0}),
               std::invalid_argument);
  EXPECT_THROW(marks_in_input_image(mark_group{{}, tile_locs{{0, 0, 1, 1}}, 1.0, -2.0}, {0, 0}),
               std::invalid_argument);
}

}  // namespace
}  // namespace odp
