// A network that cannot run on one image of a folder fails that image
// alone; a network that cannot load ends the run before the first image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include <od_pred/od_pred.h>
#include "fixed_config.h"
#include "log_capture.h"
#include "network/caffe_net.h"
#include "network/image_run_error.h"
#include "temp_folder.h"
#include "testkit/classic_net.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::lines_of;

// The tiny network with an unpadded 7 x 7 first convolution: an image whose
// shorter side scales to fewer than 7 rows leaves it no output.
classic_net_shape strided_net() {
  classic_net_shape s = tiny_net_shape(3);
  s.name = "strided";
  // Without padding, a 7 x 7 kernel needs at least 7 rows and 7 columns, so a 2-row input leaves
  // it no position at all.
  s.backbone[0] = {8, 7, 2, 0, false};
  return s;
}

class ImageFailure : public ::testing::Test {
 protected:
  ImageFailure() {
    fs::create_directories(img_dir);
    // Definition and weights are made from equal shapes, so the two files fit each other.
    files = write_classic_net(strided_net(), classic_net_weights(strided_net(), 5), root.string());
  }
  void write_jpg(const std::string& name, int rows, int cols) {
    // cv::Mat takes rows first while the log prints width first: write_jpg("b.jpg", 4, 2000)
    // appears as 2000 x 4.
    cv::Mat im(rows, cols, CV_8UC3, cv::Scalar(60, 120, 180));
    // A failed ASSERT leaves this helper but not the calling test, which would go on without the
    // image.
    ASSERT_TRUE(cv::imwrite((img_dir / name).string(), im));
  }
  std::unique_ptr<od_pred> detector(const std::string& prototxt) {
    // The prototxt is a parameter so that a broken definition can be paired with the valid
    // caffemodel; the other settings stay the same.
    return std::make_unique<od_pred>(
        std::make_shared<testing_support::fixed_config>(class_index_map{{"car", 1}, {"person", 2}},
                                                        class_confidence_map{{"car", 0.5}, {"person", 0.5}}),
        std::vector<std::string>{"--img_dir", img_dir.string(), "--pred_dir", pred_dir.string(), "--def",
                                 prototxt, "--net", files.caffemodel, "--force_cpu", "1"});
  }

  testing_support::temp_folder tmp;
  // A reference into tmp, so tmp has to be declared first; the folders below are built from it in
  // turn. Results land in a subfolder of pred_dir named after the image folder, here "cam".
  const fs::path& root = tmp.path();
  const fs::path img_dir = root / "cam", pred_dir = root / "out", save_dir = pred_dir / "cam";
  net_files files;
  testing_support::log_capture log_;
};

TEST_F(ImageFailure, ATooSmallImageBetweenTwoGoodOnesFailsAloneNamingItsSizeAndTheLayer) {
  // 4 x 2000 scales by 0.5 to 2 x 1000: conv1's 7 x 7 kernel does not fit.
  write_jpg("a.jpg", 120, 160);
  write_jpg("b.jpg", 4, 2000);
  write_jpg("c.jpg", 150, 100);
  auto d = detector(files.prototxt);
  // OpenCV's own words for the fault; oneDNN's are the next test's.
  d->_backend = network_backend::opencv;
  d->pred_file();

  // The listing's order is the folder's: find where b.jpg stands.
  std::vector<std::string> image_lines;
  // Progress lines look like "2/3 ...". Testing single characters works because the count has one
  // digit, and the size test keeps the indexing in range.
  for (const auto& l : log_.lines)
    if (l.size() > 4 && l[1] == '/' && l[2] == '3') image_lines.push_back(l);
  ASSERT_EQ(image_lines.size(), 3u);
  std::size_t b = 0;
  while (b < 3 && image_lines[b].find("b.jpg") == std::string::npos) ++b;
  // Stops the test if b.jpg has no progress line, because b is used below as its position.
  ASSERT_LT(b, 3u);
  // One failed image logs two errors: the cause, then its progress line.
  ASSERT_EQ(log_.errors.size(), 2u);
  // The message gives both sizes: the file's 2000 x 4 and the scaled 1000 x 2 the network
  // received. OpenCV's own text is appended in brackets and must be folded into a single line.
  EXPECT_THAT(log_.errors[0],
              AllOf(::testing::StartsWith(fmt::format(
                        "image 'b.jpg' (2000 x 4) failed: network '{}' cannot run on a 1000 x 2 input: "
                        "layer 'conv1' (Convolution) gives no output for it (",
                        files.prototxt)),
                    HasSubstr("(expected: 'total(os[i]) > 0'), where 'total(os[i])' is"),
                    ::testing::Not(HasSubstr("\n"))));
  // Positions count from 1, and the name is padded to 50 columns.
  EXPECT_EQ(log_.errors[1], fmt::format("{}/3 {:<50}    Failed!", b + 1, "b.jpg"));
  // The good images on either side are predicted and reported.
  const auto detail = lines_of(save_dir / "detail.csv");
  // A heading and the two good images; b.jpg gets no line.
  ASSERT_EQ(detail.size(), 3u);
  EXPECT_THAT(detail, Contains(::testing::StartsWith("a.jpg ")));
  EXPECT_THAT(detail, Contains(::testing::StartsWith("c.jpg ")));
  EXPECT_EQ(lines_of(save_dir / "tm.csv").size(), 3u);
}

TEST_F(ImageFailure, OnOnednnATooSmallImageFailsAloneNamingItsSizeAndTheLayer) {
  write_jpg("a.jpg", 120, 160);
  write_jpg("b.jpg", 4, 2000);
  auto d = detector(files.prototxt);
  d->_backend = network_backend::onednn;
  d->pred_file();
  ASSERT_EQ(log_.errors.size(), 2u);
  // Compared as a whole, because here the wording holds no library text. The layer input is listed
  // as batch, channels, rows, columns, so the 1000 x 2 image reads 1 x 3 x 2 x 1000.
  EXPECT_EQ(log_.errors[0],
            fmt::format("image 'b.jpg' (2000 x 4) failed: network '{}' cannot run on a 1000 x 2 input: "
                        "layer 'conv1' (Convolution) cannot run on its input 1 x 3 x 2 x 1000: the input "
                        "is smaller than the kernel",
                        files.prototxt));
  EXPECT_THAT(lines_of(save_dir / "detail.csv"), Contains(::testing::StartsWith("a.jpg ")));
}

TEST_F(ImageFailure, TheNetworkForwardThrowsTheImageErrorAndKeepsWorking) {
  caffe::Net net(files.prototxt, files.caffemodel, caffe::TEST);
  // Rows, columns and scale, matching the blob's 2 x 1000 and the factor 0.5.
  const float small[3] = {2, 1000, 0.5f};
  EXPECT_THROW(net.forward(cv::Mat(std::vector<int>{1, 3, 2, 1000}, CV_32F, cv::Scalar(0)), small),
               image_run_error);
  const float info[3] = {200, 200, 1};
  // Runs on the same net object, so a failed forward must not leave state behind that spoils the
  // next one.
  EXPECT_NO_THROW(net.forward(cv::Mat(std::vector<int>{1, 3, 200, 200}, CV_32F, cv::Scalar(0)), info));
}

TEST_F(ImageFailure, ANetworkThatCannotLoadEndsTheRunBeforeTheFirstImage) {
  write_jpg("a.jpg", 120, 160);
  const std::string broken = (root / "broken.prototxt").string();
  testing_support::write_text(broken, "layer { name: 'x' type: 'Frobnicate' top: 'y' }\n");
  auto d = detector(broken);
  // A load error leaves pred_file as an exception, unlike an image error, which is logged while
  // the run goes on.
  EXPECT_THROW(d->pred_file(), std::runtime_error);
  // The report may be absent or hold its heading alone. The && keeps lines_of from being called on
  // a missing file.
  EXPECT_FALSE(fs::exists(save_dir / "detail.csv") && lines_of(save_dir / "detail.csv").size() > 1);
  EXPECT_THAT(log_.lines, ::testing::Not(Contains(::testing::StartsWith("1/1"))));
}

}  // namespace
}  // namespace odp
