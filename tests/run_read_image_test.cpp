// Decoding the bytes of an image file in the folder run.
#include "run/input/read_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "case_name.h"

namespace odp {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> encoded(const char* ext) {
  cv::Mat im(6, 5, CV_8UC3, cv::Scalar(10, 20, 30));
  std::vector<std::uint8_t> out;
  cv::imencode(ext, im, out);
  return out;
}

// The 128-byte DICOM preamble, "DICM", then `rest`.
std::vector<std::uint8_t> dicom_with(const std::string& rest) {
  return bytes_of("P3330" + std::string(123, '\xff') + "DICM" + rest);
}

struct undecodable_case {
  std::string what;
  std::vector<std::uint8_t> bytes;
};
void PrintTo(const undecodable_case& c, std::ostream* os) { *os << c.what; }

class Undecodable : public ::testing::TestWithParam<undecodable_case> {};

TEST_P(Undecodable, GivesAnEmptyImage) { EXPECT_TRUE(decode_image(GetParam().bytes).empty()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Undecodable,
    ::testing::Values(
        undecodable_case{"empty", {}},
        undecodable_case{"jpeg signature only", bytes_of("\xff\xd8 not really a jpeg")},
        // Found by fuzzing: OpenCV's DICOM reader asserted and ended the
        // process on this damaged file.
        undecodable_case{"damaged dicom", dicom_with("1\xff")},
        undecodable_case{"dicom signature and nothing else", dicom_with("")}),
    testing_support::case_name{});

TEST(Decodable, JpegAndPngAsStored) {
  for (const char* ext : {".jpg", ".png"}) {
    const image im = decode_image(encoded(ext));
    EXPECT_EQ(im.rows, 6) << ext;
    EXPECT_EQ(im.cols, 5) << ext;
    EXPECT_EQ(im.channels(), 3) << ext;
  }
}

}  // namespace
}  // namespace odp
