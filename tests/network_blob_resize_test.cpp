// The one-pass blob resize against OpenCV's own float INTER_LINEAR resize
// followed by mean subtraction, for shrinking and growing images.
#include "network/blob_resize.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "case_name.h"

namespace odp {
namespace {

struct blob_case {
  std::string what;
  int w, h;
  double scale;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const blob_case& c, std::ostream* os) { *os << c.what; }

class BlobResize : public testing::TestWithParam<blob_case> {};

TEST_P(BlobResize, MatchesOpenCvFloatResizeThenMeans) {
  const auto& c = GetParam();
  image im(c.h, c.w, CV_8UC3);
  // The upper bound is exclusive, so pixels cover 0 to 255.
  cv::randu(im, 0, 256);
  const std::array<float, 3> means{102.9801f, 115.9465f, 122.7717f};

  cv::Mat f, expected;
  // Converting before the resize matters: resizing 8-bit pixels would round the interpolated
  // values and miss the tolerance below.
  im.convertTo(f, CV_32F);
  cv::resize(f, expected, cv::Size(), c.scale, c.scale, cv::INTER_LINEAR);
  const cv::Mat blob = resize_to_blob(im, c.scale, means);

  // The blob's last two dimensions are height and width. A mismatch must stop the test here,
  // because the planes below are laid over the blob's memory with the expected size.
  ASSERT_EQ(blob.size[2], expected.rows);
  ASSERT_EQ(blob.size[3], expected.cols);
  std::vector<cv::Mat> planes;
  cv::split(expected, planes);
  for (int ch = 0; ch < 3; ++ch) {
    // A view of one channel's plane, not a copy; the const_cast is there because this cv::Mat
    // constructor takes a non-const pointer.
    const cv::Mat got(expected.rows, expected.cols, CV_32F,
                      const_cast<float*>(blob.ptr<float>(0, ch)));
    const cv::Mat want = planes[ch] - means[ch];
    // NORM_INF is the largest absolute difference, so every pixel has to be within the tolerance.
    EXPECT_LT(cv::norm(got, want, cv::NORM_INF), 1e-4) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BlobResize,
                         testing::Values(blob_case{"large_photo_shrunk", 2000, 1500, 0.4},
                                         blob_case{"odd_factor", 693, 925, 600.0 / 693},
                                         blob_case{"tiny_grown", 90, 85, 600.0 / 85},
                                         blob_case{"one_column", 1, 40, 3.0}),
                         testing_support::case_name());

TEST(BlobResize, RefusesWhatItCannotScale) {
  EXPECT_THROW(resize_to_blob(image(4, 4, CV_8UC1), 0.5, {0, 0, 0}), std::invalid_argument);
  EXPECT_THROW(resize_to_blob(image(4, 4, CV_8UC3), 0.0, {0, 0, 0}), std::invalid_argument);
  // 4 pixels times 0.01 is 0.04, which rounds to an empty image.
  EXPECT_THROW(resize_to_blob(image(4, 4, CV_8UC3), 0.01, {0, 0, 0}), std::invalid_argument);
}

}  // namespace
}  // namespace odp
