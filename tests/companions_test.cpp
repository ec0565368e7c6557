/*
 * Checks image resizing, splitting into tiles and the overlap of two boxes, largely through tables
 * of cases. Each table feeds its rows one at a time to a single test body, and the row's text
 * becomes the test name. The image tests draw their input from one generator whose pixels depend
 * on position and channel, so shifted or mixed-up pixels show. Several error tests also search the
 * message, because the user must learn which option was wrong. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "case_name.h"
#include "postprocess/cal_iou.h"
#include "pipeline/resize.h"
#include "pipeline/split.h"

namespace odp {
namespace {

using testing_support::case_name;

// Channels are interleaved, so the byte index in a row is x * channels + c. Pixel x=1, y=2 in
// channel 2 holds 7 + 6 + 100 = 113; larger sums wrap at 256.
image gradient(int w, int h, int channels = 3) {
  image im(h, w, CV_MAKETYPE(CV_8U, channels));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) im.ptr<uchar>(y)[x * channels + c] = static_cast<uchar>((x * 7 + y * 3 + c * 50) % 256);
  return im;
}

// ------------------------------------------------------------ resize

struct resize_case {
  // w and h are the requested sides, where 0 or less means not given; scale counts only when
  // neither is given. out_w and out_h are the expected size for a 200x100 input.
  std::string what;
  int w, h;
  double scale;
  int out_w, out_h;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would print the raw bytes of the case.
void PrintTo(const resize_case& c, std::ostream* os) { *os << c.what; }

class ResizeSize : public ::testing::TestWithParam<resize_case> {};

TEST_P(ResizeSize, GivesTheSizeAndTheRealFactors) {
  const auto& c = GetParam();
  const image in = gradient(200, 100);
  const resize_result r = resize(in, c.w, c.h, c.scale);
  EXPECT_EQ(r.im.cols, c.out_w);
  EXPECT_EQ(r.im.rows, c.out_h);
  EXPECT_EQ(r.im.type(), CV_8UC3);
  // The factors come from the final whole-pixel size, not from the request: scale 0.333 gives a
  // width of 67 and so a factor of 67 / 200 = 0.335. Mapping boxes back needs this real factor.
  EXPECT_DOUBLE_EQ(r.scale_w, c.out_w / 200.0);
  EXPECT_DOUBLE_EQ(r.scale_h, c.out_h / 100.0);
}

// One given side sets the other: width 100 halves 200, so the height becomes 50. Scale 0.333 gives
// 66.6 and 33.3, rounded to 67 and 33. The 3.0 in the first three rows must have no effect, or the
// result would be 600x300.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResizeSize,
    ::testing::Values(resize_case{"both sides exact", 50, 80, 3.0, 50, 80},
                      resize_case{"width only keeps aspect", 100, -1, 3.0, 100, 50},
                      resize_case{"height only keeps aspect", 0, 30, 3.0, 60, 30},
                      resize_case{"scale when neither side", -1, -1, 0.5, 100, 50},
                      resize_case{"scale rounds to nearest pixel", -1, -1, 0.333, 67, 33},
                      resize_case{"enlarging", -1, -1, 2.0, 400, 200}),
    case_name{});

TEST(Resize, UnitFactorReturnsTheImageUnscaledWithExactOnes) {
  const image in = gradient(200, 100);
  // Three ways to reach factor 1: by scale, by both sides, and by a width whose derived height is
  // also unchanged. The scales 0.3 and 5.0 must be ignored because a side is given.
  for (auto [w, h, s] : {std::tuple{-1, -1, 1.0}, std::tuple{200, 100, 0.3}, std::tuple{200, -1, 5.0}}) {
    const resize_result r = resize(in, w, h, s);
    EXPECT_EQ(r.scale_w, 1.0);
    EXPECT_EQ(r.scale_h, 1.0);
    // Equal data pointers mean the result shares its pixels with the input, so drawing on one
    // would change the other.
    EXPECT_EQ(r.im.data, in.data) << "pixels must not be resampled";
  }
}

TEST(Resize, PixelsAreResampledBilinearly) {
  const image in = gradient(200, 100);
  image expected;
  cv::resize(in, expected, cv::Size(50, 80), 0, 0, cv::INTER_LINEAR);
  // A maximum norm of 0 means that not a single channel value differs from OpenCV's bilinear
  // result.
  EXPECT_EQ(cv::norm(resize(in, 50, 80, 1.0).im, expected, cv::NORM_INF), 0.0);
}

TEST(Resize, GreyAndFourChannelInputsBecomeBgr) {
  const image grey = gradient(20, 10, 1);
  const resize_result g = resize(grey, -1, -1, 1.0);
  ASSERT_EQ(g.im.type(), CV_8UC3);
  // at() takes the row first, so this is x=4, y=3 with the grey value 28 + 9 = 37, expected in all
  // three channels.
  EXPECT_EQ(g.im.at<cv::Vec3b>(3, 4), cv::Vec3b(grey.at<uchar>(3, 4), grey.at<uchar>(3, 4), grey.at<uchar>(3, 4)));

  const image bgra = gradient(20, 10, 4);
  const resize_result a = resize(bgra, 40, 20, 1.0);
  ASSERT_EQ(a.im.type(), CV_8UC3);
  EXPECT_EQ(a.im.size(), cv::Size(40, 20));
}

TEST(Resize, EmptyResultsAndBadInputsAreClearErrors) {
  const image in = gradient(200, 100);
  EXPECT_THROW(resize(in, -1, -1, 0.0), std::invalid_argument);
  EXPECT_THROW(resize(in, -1, -1, -2.0), std::invalid_argument);
  EXPECT_THROW(resize(in, -1, -1, 0.001), std::invalid_argument);  // 0 x 0 pixels
  // Width 1 from 400 gives a height of 100 / 400 = 0.25, which rounds to 0 although the requested
  // width itself is valid.
  EXPECT_THROW(resize(gradient(400, 100), 1, -1, 1.0), std::invalid_argument);  // height 0.25
  EXPECT_THROW(resize(image(), -1, -1, 1.0), std::invalid_argument);
  EXPECT_THROW(resize(image(10, 10, CV_32FC3), -1, -1, 1.0), std::invalid_argument);
  // The same call was already required to throw above, so this block only has to look at the
  // message.
  try {
    resize(in, -1, -1, 0.001);
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("resize_scale"), std::string::npos) << e.what();
  }
}

// Sizes beyond a resized image are refused before any pixel is made, by
// the options that asked for them; nothing overflows on the way.
TEST(Resize, SizesBeyondTheLimitsAreErrorsNamingTheOptions) {
  struct too_big {
    int w, h;
    double scale;
    const char* expected;
  };
  const image in = gradient(200, 100);
  for (const too_big& c : {
           // The rows cover both limits. Width 1048576 is allowed as a side, but with height
           // 524288 the pixel total is far too large; 40000x40000 also has valid sides but
           // 1600000000 pixels. Scale 1e300 gives sides no int can hold, so the limit must be
           // tested before converting.
           too_big{2147483647, -1, 1.0, "resize_w 2147483647, resize_h -1"},
           too_big{-1, 2147483647, 1.0, "resize_w -1, resize_h 2147483647"},
           too_big{resize_max_side, -1, 1.0, "into a 1048576x524288 image"},
           too_big{1, 2147483647, 1.0, "into a 1x2147483647 image"},
           too_big{-1, -1, 1e300, "resize_scale 1e+300"},
           too_big{-1, -1, 1e5, "into a 20000000x10000000 image"},
           too_big{40000, 40000, 1.0, "sides up to 1048576, 1073741824 pixels in all"},
       }) {
    try {
      resize(in, c.w, c.h, c.scale);
      // ADD_FAILURE lets the loop go on to the remaining rows, where FAIL would leave the test.
      ADD_FAILURE() << c.expected << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  // The side limit is inclusive: exactly resize_max_side by 1 pixel is accepted.
  EXPECT_EQ(resize(gradient(4, 4), resize_max_side, 1, 1.0).im.size(), cv::Size(resize_max_side, 1));
}

// ------------------------------------------------------------ split

struct split_case {
  // num is the number of grid cells per side, kernel the number of cells a tile spans per side,
  // and pad the pixels added around it. Each entry of locs is x1, y1, x2, y2 with x2 and y2
  // exclusive.
  std::string what;
  int w, h, num, kernel, pad;
  tile_locs locs;
};
void PrintTo(const split_case& c, std::ostream* os) { *os << c.what; }

class SplitGrid : public ::testing::TestWithParam<split_case> {};

TEST_P(SplitGrid, GivesTheTilesRowByRow) {
  const auto& c = GetParam();
  const image in = gradient(c.w, c.h);
  const split_result r = split(in, c.num, c.kernel, c.pad);
  EXPECT_EQ(r.locs, c.locs);
  // Must be an ASSERT, since the loop below indexes both lists with the same i.
  ASSERT_EQ(r.tiles.size(), r.locs.size());
  for (std::size_t i = 0; i < r.tiles.size(); ++i) {
    const auto& l = r.locs[i];
    ASSERT_EQ(r.tiles[i].size(), cv::Size(l[2] - l[0], l[3] - l[1]));
    // Pixel (0, 0) of the tile is pixel (x1, y1) of the image.
    EXPECT_EQ(cv::norm(r.tiles[i], in(cv::Rect(l[0], l[1], l[2] - l[0], l[3] - l[1])), cv::NORM_INF), 0.0);
  }
}

// Three cells over 90 pixels are 30 wide, so a kernel of 2 gives 60-pixel tiles that start 30
// apart. A width of 10 in three cells has edges 0, 3, 6 and 10, the last cell taking the
// remainder. With pad 5 the inner edge at 50 moves to 55 or 45, while outer edges stay in the
// image. The largest int as pad must not overflow when added to an edge.
INSTANTIATE_TEST_SUITE_P(
    Rules, SplitGrid,
    ::testing::Values(
        split_case{"whole image", 100, 60, 1, 1, 0, {{0, 0, 100, 60}}},
        split_case{"two by two", 100, 60, 2, 1, 0,
                   {{0, 0, 50, 30}, {50, 0, 100, 30}, {0, 30, 50, 60}, {50, 30, 100, 60}}},
        split_case{"padding is clipped to the image", 100, 60, 2, 1, 5,
                   {{0, 0, 55, 35}, {45, 0, 100, 35}, {0, 25, 55, 60}, {45, 25, 100, 60}}},
        split_case{"sliding kernel of two cells", 90, 90, 3, 2, 0,
                   {{0, 0, 60, 60}, {30, 0, 90, 60}, {0, 30, 60, 90}, {30, 30, 90, 90}}},
        split_case{"uneven cells round down", 10, 7, 3, 1, 0,
                   {{0, 0, 3, 2}, {3, 0, 6, 2}, {6, 0, 10, 2},
                    {0, 2, 3, 4}, {3, 2, 6, 4}, {6, 2, 10, 4},
                    {0, 4, 3, 7}, {3, 4, 6, 7}, {6, 4, 10, 7}}},
        split_case{"kernel equal to the grid", 40, 40, 4, 4, 3, {{0, 0, 40, 40}}},
        split_case{"largest pad gives whole images", 100, 60, 2, 1, 2147483647,
                   {{0, 0, 100, 60}, {0, 0, 100, 60}, {0, 0, 100, 60}, {0, 0, 100, 60}}}),
    case_name{});

TEST(Split, TileCountIsTheNumberOfWindowPositions) {
  const image in = gradient(120, 120);
  // A kernel fits num - kernel + 1 times along each axis: num 3 and kernel 2 give 2 * 2 = 4 tiles.
  // The pad widens tiles but never adds any.
  for (int num = 1; num <= 5; ++num)
    for (int kernel = 1; kernel <= num; ++kernel)
      EXPECT_EQ(split(in, num, kernel, 2).tiles.size(),
                static_cast<std::size_t>((num - kernel + 1) * (num - kernel + 1)));
}

struct split_error {
  std::string what;
  int num, kernel, pad;
  std::string names;
};
void PrintTo(const split_error& c, std::ostream* os) { *os << c.what; }

class SplitError : public ::testing::TestWithParam<split_error> {};

TEST_P(SplitError, NamesTheOption) {
  const auto& c = GetParam();
  try {
    split(gradient(50, 50), c.num, c.kernel, c.pad);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
  }
}

// A kernel of 3 on a grid of 2 would leave 2 - 3 + 1 = 0 window positions, so it is refused as an
// error of splits_kernel, not of splits_num.
INSTANTIATE_TEST_SUITE_P(Options, SplitError,
                         ::testing::Values(split_error{"num zero", 0, 1, 0, "splits_num"},
                                           split_error{"kernel zero", 2, 0, 0, "splits_kernel"},
                                           split_error{"kernel above num", 2, 3, 0, "splits_kernel"},
                                           split_error{"negative pad", 2, 1, -1, "splits_pad"}),
                         case_name{});

// ------------------------------------------------------------ cal_iou

struct iou_case {
  std::string what;
  det a, b;
  double iou;
};
void PrintTo(const iou_case& c, std::ostream* os) { *os << c.what; }

class CalIou : public ::testing::TestWithParam<iou_case> {};

TEST_P(CalIou, ContinuousOverlap) {
  const auto& c = GetParam();
  EXPECT_NEAR(cal_iou(c.a, c.b), c.iou, 1e-9);
  // Swapping the boxes must give the same value, so callers need not care about their order.
  EXPECT_NEAR(cal_iou(c.b, c.a), c.iou, 1e-9);
}

// Boxes are x1, y1, x2, y2 and score. Half overlap shares 5 * 10 = 50 of a union of 100 + 100 - 50
// = 150. Touching edges give 0 because widths are x2 - x1, without an extra pixel. Two empty boxes
// have a union of 0 and must give 0 rather than the NaN of 0 / 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalIou,
    ::testing::Values(iou_case{"identical", {0, 0, 10, 10, 0.9f}, {0, 0, 10, 10, 0.1f}, 1.0},
                      iou_case{"half overlap", {0, 0, 10, 10, 1}, {5, 0, 15, 10, 1}, 50.0 / 150.0},
                      iou_case{"contained", {0, 0, 10, 10, 1}, {2, 2, 7, 7, 1}, 25.0 / 100.0},
                      iou_case{"touching edges do not overlap", {0, 0, 10, 10, 1}, {10, 0, 20, 10, 1}, 0.0},
                      iou_case{"apart", {0, 0, 10, 10, 1}, {30, 30, 40, 40, 1}, 0.0},
                      iou_case{"empty boxes", {5, 5, 5, 5, 1}, {5, 5, 5, 5, 1}, 0.0},
                      iou_case{"score is ignored", {0, 0, 4, 4, 0}, {0, 0, 2, 4, 100}, 0.5}),
    case_name{});

}  // namespace
}  // namespace odp
