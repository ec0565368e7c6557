// Reusing the last JPEG encoding: only for the very same pixels and quality.
#include "outputs/jpeg_reuse.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "temp_folder.h"

namespace odp {
namespace {

using testing_support::read_all;
using testing_support::temp_folder;

// Compares the files written by the reusing encoder, byte for byte, with an independent encoding
// of the same pixels in memory. The calls share one remembered encoding, so their order matters: a
// repeat comes first, then a change of pixels, of quality and of memory layout. A stale result
// would show up as a file that differs from its fresh encoding.
std::string encoded(const image& im, int quality) {
  std::vector<uchar> bytes;
  cv::imencode(".jpg", im, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  return std::string(bytes.begin(), bytes.end());
}

TEST(JpegReuse, WritesWhatAFreshEncodingWouldForEveryCall) {
  temp_folder dir;
  image im(60, 80, CV_8UC3);
  cv::randu(im, 0, 256);
  write_jpeg_reusing(dir.path() / "a.jpg", im, 100);
  write_jpeg_reusing(dir.path() / "b.jpg", im, 100);
  EXPECT_EQ(read_all(dir.path() / "a.jpg"), encoded(im, 100));
  EXPECT_EQ(read_all(dir.path() / "b.jpg"), encoded(im, 100));

  // The image keeps its address, size and type, so comparing those alone would wrongly reuse the
  // old bytes.
  im.at<cv::Vec3b>(30, 40) = cv::Vec3b(0, 0, 0);  // changed in place: not the same pixels
  write_jpeg_reusing(dir.path() / "c.jpg", im, 100);
  EXPECT_EQ(read_all(dir.path() / "c.jpg"), encoded(im, 100));

  write_jpeg_reusing(dir.path() / "d.jpg", im, 50);  // same pixels, other quality
  EXPECT_EQ(read_all(dir.path() / "d.jpg"), encoded(im, 50));

  // The view's rows are 60 bytes long but start 240 bytes apart, so its pixels must be read row by
  // row.
  const image view = im(cv::Rect(10, 10, 20, 20));  // not continuous in memory
  write_jpeg_reusing(dir.path() / "e.jpg", view, 50);
  EXPECT_EQ(read_all(dir.path() / "e.jpg"), encoded(view, 50));
}

TEST(JpegReuse, AnImageTheEncoderRefusesNamesTheFile) {
  temp_folder dir;
  try {
    write_jpeg_reusing(dir.path() / "x.jpg", image(4, 4, CV_8UC2, cv::Scalar::all(1)), 100);
    FAIL() << "a two-channel image cannot be a JPEG";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("x.jpg"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace odp
