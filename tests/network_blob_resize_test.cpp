// The one-pass blob resize against OpenCV's own float INTER_LINEAR resize
// followed by mean subtraction, for shrinking and growing images.
#include "network/blob_resize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "case_name.h"

namespace odp {
namespace {

// w and h are columns and rows, while the image constructor takes rows first, so the tests build
// image(c.h, c.w, ...).
struct blob_case {
  std::string what;
  int w, h;
  double scale;
};
// gtest finds this by argument-dependent lookup, so a failing case is shown by its name and not as
// a byte dump.
void PrintTo(const blob_case& c, std::ostream* os) { *os << c.what; }

class BlobResize : public testing::TestWithParam<blob_case> {};

TEST_P(BlobResize, MatchesOpenCvFloatResizeThenMeans) {
  const auto& c = GetParam();
  image im(c.h, c.w, CV_8UC3);
  cv::randu(im, 0, 256);
  const std::array<float, 3> means{102.9801f, 115.9465f, 122.7717f};

  cv::Mat f, expected;
  // Going to float before the resize matters: on 8-bit input OpenCV would round each interpolated
  // value to a whole number, up to 0.5 away from the blob's float result.
  im.convertTo(f, CV_32F);
  // With an empty Size OpenCV derives the output size from the factors, rounding to the nearest
  // integer: 13 x 7 at 2.3 gives 29.9 x 16.1, so 30 x 16.
  cv::resize(f, expected, cv::Size(), c.scale, c.scale, cv::INTER_LINEAR);
  const cv::Mat blob = resize_to_blob(im, c.scale, means);

  // The blob is laid out 1 x 3 x rows x columns. A wrong size must end the test here, because the
  // headers built below would otherwise read past its planes.
  ASSERT_EQ(blob.size[2], expected.rows);
  ASSERT_EQ(blob.size[3], expected.cols);
  std::vector<cv::Mat> planes;
  cv::split(expected, planes);
  for (int ch = 0; ch < 3; ++ch) {
    // This is a header over one plane of the blob, with no copy, so the blob has to outlive it.
    // The const_cast is there because this Mat constructor takes a non-const pointer.
    const cv::Mat got(expected.rows, expected.cols, CV_32F,
                      const_cast<float*>(blob.ptr<float>(0, ch)));
    const cv::Mat want = planes[ch] - means[ch];
    // NORM_INF is the largest single difference, so one bad pixel fails the channel. Near 255
    // neighbouring floats lie about 1.5e-5 apart, which leaves room for a few rounding steps.
    EXPECT_LT(cv::norm(got, want, cv::NORM_INF), 1e-4) << "channel " << ch;
  }
}

// The blob as the straightforward form computes it, one output value at a
// time, pixel by pixel with the channels side by side: the same taps, the
// same float operations in the same order.
cv::Mat blob_value_by_value(const image& im, double scale, const std::array<float, 3>& means) {
  const int dw = cv::saturate_cast<int>(im.cols * scale), dh = cv::saturate_cast<int>(im.rows * scale);
  const double inv = 1.0 / scale;
  // Maps an output index to its two source indexes and their weights, with pixel centres aligned.
  // For size 2 and scale 4 (inv_scale 0.25), d = 2 gives 2.5 * 0.25 - 0.5 = 0.125, so indexes 0
  // and 1 with weights 0.875 and 0.125; d = 0 gives -0.375 and is clamped to index 0 with weight
  // 1.
  auto tap = [](int d, int size, double inv_scale, int& i0, int& i1, float& w0, float& w1) {
    float f = static_cast<float>((d + 0.5) * inv_scale - 0.5);
    int s = static_cast<int>(std::floor(f));
    f -= static_cast<float>(s);
    if (s < 0) s = 0, f = 0.f;
    // At the last source pixel the weight goes wholly to i0, and i1 repeats it so that it stays in
    // range. A one-column image always ends here.
    if (s >= size - 1) s = size - 1, f = 0.f;
    i0 = s, i1 = s + 1 < size ? s + 1 : s, w0 = 1.f - f, w1 = f;
  };
  cv::Mat blob(std::vector<int>{1, 3, dh, dw}, CV_32F);
  for (int y = 0; y < dh; ++y) {
    int y0, y1;
    float b0, b1;
    tap(y, im.rows, inv, y0, y1, b0, b1);
    for (int x = 0; x < dw; ++x) {
      int x0, x1;
      float a0, a1;
      tap(x, im.cols, inv, x0, x1, a0, a1);
      for (int c = 0; c < 3; ++c) {
        // Rows are blended horizontally first, then vertically, and the mean comes off last. Float
        // rounding depends on that order, so regrouping the terms could change the last bit.
        const float top = im.ptr<uchar>(y0)[3 * x0 + c] * a0 + im.ptr<uchar>(y0)[3 * x1 + c] * a1;
        const float bottom = im.ptr<uchar>(y1)[3 * x0 + c] * a0 + im.ptr<uchar>(y1)[3 * x1 + c] * a1;
        blob.ptr<float>(0, c)[static_cast<std::size_t>(y) * dw + x] = (top * b0 + bottom * b1) - means[c];
      }
    }
  }
  return blob;
}

TEST_P(BlobResize, EqualsTheValueByValueFormBitForBit) {
  const auto& c = GetParam();
  image im(c.h, c.w, CV_8UC3);
  cv::randu(im, 0, 256);
  const std::array<float, 3> means{102.9801f, 115.9465f, 122.7717f};
  const cv::Mat blob = resize_to_blob(im, c.scale, means), want = blob_value_by_value(im, c.scale, means);
  ASSERT_EQ(blob.total(), want.total());
  // Comparing bytes is stricter than comparing values: even 0 and -0 would count as different.
  EXPECT_EQ(std::memcmp(blob.data, want.data, blob.total() * sizeof(float)), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlobResize,
                         testing::Values(blob_case{"large_photo_shrunk", 2000, 1500, 0.4},
                                         blob_case{"odd_factor", 693, 925, 600.0 / 693},
                                         blob_case{"tiny_grown", 90, 85, 600.0 / 85},
                                         blob_case{"one_column", 1, 40, 3.0},
                                         blob_case{"sample_photo", 800, 533, 600.0 / 533},
                                         blob_case{"width_not_a_multiple_of_eight", 13, 7, 2.3},
                                         blob_case{"two_columns", 2, 5, 4.0},
                                         blob_case{"shrunk_to_nine_columns", 31, 30, 0.3}),
                         testing_support::case_name());

// A tile cut from a larger image: its rows are views, and no value may
// come from the pixels beside it.
TEST(BlobResize, ReadsOnlyTheTileOfALargerImage) {
  image whole(60, 80, CV_8UC3);
  cv::randu(whole, 0, 256);
  const std::array<float, 3> means{102.9801f, 115.9465f, 122.7717f};
  // The first tile has foreign pixels to its right, the second ends at the right and bottom edges
  // (39 + 41 = 80, 10 + 50 = 60), and the third has them on all four sides.
  for (const cv::Rect r : {cv::Rect(0, 0, 41, 60), cv::Rect(39, 10, 41, 50), cv::Rect(17, 3, 9, 9)}) {
    const image tile = whole(r);
    // The clone holds the tile's pixels alone in memory, so the expected values cannot depend on
    // the neighbours.
    const cv::Mat blob = resize_to_blob(tile, 1.7, means), want = blob_value_by_value(tile.clone(), 1.7, means);
    ASSERT_EQ(blob.total(), want.total());
    EXPECT_EQ(std::memcmp(blob.data, want.data, blob.total() * sizeof(float)), 0) << r;
  }
}

TEST(BlobResize, RefusesWhatItCannotScale) {
  EXPECT_THROW(resize_to_blob(image(4, 4, CV_8UC1), 0.5, {0, 0, 0}), std::invalid_argument);
  EXPECT_THROW(resize_to_blob(image(4, 4, CV_8UC3), 0.0, {0, 0, 0}), std::invalid_argument);
  // 4 * 0.01 = 0.04 rounds to zero rows and columns, which is refused just as a zero scale is.
  EXPECT_THROW(resize_to_blob(image(4, 4, CV_8UC3), 0.01, {0, 0, 0}), std::invalid_argument);
}

}  // namespace
}  // namespace odp
