// Calibrating a network on the image folder, with a network double that
// shows its input blob: which images, the tiles pred_img would make, the
// table written and read again, and the refusals of a table that does not
// fit the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "detector/calibration_inputs.h"
#include "detector/network_calibration.h"
#include "network/calibration/table_file.h"
#include "scripted_detector.h"
#include "temp_folder.h"

namespace odp {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

std::shared_ptr<fixed_config> one_class() {
  return std::make_shared<fixed_config>(class_index_map{{"car", 1}},
                                        class_confidence_map{{"car", 0.5}});
}

// A network double: "data" is the input blob, "relu" its positive part
// halved; it counts its passes and keeps the ranges it was given.
struct fake_network {
  int passes = 0;
  std::vector<cv::Size> blob_sizes;
  // Empty until the code under test calls use, so the tests tell an accepted table from a refused
  // one by it.
  std::optional<int8_ranges> used;
  // The lambdas hold this, so the fake_network must outlive the int8_network made from it and must
  // not be moved meanwhile.
  int8_network as_network() {
    int8_network n;
    n.inputs = [] { return std::vector<std::string>{"data", "relu"}; };
    n.observe = [this](const cv::Mat& data, const float*, const blob_observer& seen) {
      ++passes;
      blob_sizes.emplace_back(data.size[3], data.size[2]);
      seen("data", data);
      // Halving keeps the largest value of "relu" at no more than half the largest magnitude of
      // "data", so the two blobs must end up with different ranges, and a mix-up of their names
      // would show.
      cv::Mat relu = cv::max(data, 0.0) * 0.5;
      seen("relu", relu);
    };
    n.use = [this](const int8_ranges& r) { used = r; };
    return n;
  }
};

// An image folder with five readable .jpg files, one .jpg that does not decode and one .png, plus
// a small prototxt. The table does not exist until a test has it written.
struct calibration_fixture {
  // Declared first because the paths below are built from it, and members are initialised in the
  // order of declaration.
  temp_folder dir;
  std::filesystem::path images = dir.path() / "cam";
  std::filesystem::path table = dir.path() / "int8.yaml";
  std::filesystem::path prototxt = dir.path() / "net.prototxt";
  calibration_fixture() {
    std::filesystem::create_directories(images);
    write_text(prototxt, "name: 'fake'\n");
    cv::Mat im(120, 160, CV_8UC3);
    for (int i = 0; i < 5; ++i) {
      // The upper bound falls from 255 to 95 in steps of 40, so the five images differ in
      // brightness and the choice of images can influence the ranges.
      cv::randu(im, 0, 255 - 40 * i);
      cv::imwrite((images / ("im_" + std::to_string(i) + ".jpg")).string(), im);
    }
    // Sorts before "im_0.jpg" and takes a place in the spread, although it gives no tiles.
    write_text(images / "broken.jpg", "no jpeg");
    write_text(images / "skipped.png", "not listed");
  }
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{"--def", prototxt.string(), "--net", existing_weights(),
                               "--img_dir", images.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

TEST(CalibrationRun, SpreadsTheImagesOverTheSortedNames) {
  // Asking for more names than there are gives all of them, sorted.
  EXPECT_EQ(spread_names({"c", "a", "b"}, 5), (std::vector<std::string>{"a", "b", "c"}));
  // Three of six sorted names are those at positions 0, 2 and 4, spread over the list and not just
  // its first three.
  EXPECT_EQ(spread_names({"f", "e", "d", "c", "b", "a"}, 3),
            (std::vector<std::string>{"a", "c", "e"}));
  // "B" (0x42) comes before "a" (0x61), and the byte 0xc3 after both; a sort by locale or without
  // regard to case would order them differently.
  EXPECT_EQ(spread_names({"B.jpg", "a.jpg", "\xc3\xa9.jpg"}, 3),
            (std::vector<std::string>{"B.jpg", "a.jpg", "\xc3\xa9.jpg"}));  // byte order
  EXPECT_EQ(spread_names({"a", "b", "c", "d"}, 1), std::vector<std::string>{"a"});
}

// Calibration must see the pixels that prediction feeds to the network. For each set of options,
// the tiles pred_img hands to im_detect are recorded and compared with those network_tiles makes
// from the same image.
TEST(CalibrationRun, TilesAreThoseThePredictionRunsTheNetworkOn) {
  const calibration_fixture f;
  const cv::Mat im = cv::imread((f.images / "im_0.jpg").string(), cv::IMREAD_UNCHANGED);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--splits_num", "3", "--splits_pad", "8"},
      {"--roi_x1", "10", "--roi_y1", "5", "--roi_x2", "150", "--roi_y2", "100", "--resize_scale",
       "0.75", "--gray_image", "True", "--splits_num", "2", "--splits_kernel", "2"},
  };
  for (const auto& extra : cases) {
    for (bool whole : {false, true}) {
      scripted_detector det(one_class(), f.args(extra));
      det._whole_image_pass = whole;
      std::vector<image> seen_by_pred_img;
      struct capture : scripted_detector {
        using scripted_detector::scripted_detector;
        // Has to be set before pred_img runs, as im_detect uses it without a null check.
        std::vector<image>* out = nullptr;
        im_detect_result im_detect(const net_handle& n, const image& tile) override {
          // A deep copy, so the record does not change if the tile's buffer is written again
          // later.
          out->push_back(tile.clone());
          return scripted_detector::im_detect(n, tile);
        }
      } pred(one_class(), f.args(extra));
      pred._whole_image_pass = whole;
      pred.out = &seen_by_pred_img;
      pred.pred_img(im);
      const std::vector<image> tiles = network_tiles(det, im);
      // ASSERT and not EXPECT, because the loop below indexes both lists with the same i.
      ASSERT_EQ(tiles.size(), seen_by_pred_img.size());
      // NORM_INF is the largest difference of any element, so 0.0 demands identical pixels.
      for (std::size_t i = 0; i < tiles.size(); ++i)
        EXPECT_EQ(cv::norm(tiles[i], seen_by_pred_img[i], cv::NORM_INF), 0.0) << i;
    }
  }
}

// Three calls with one detector follow the life of a table: made when the file is absent, read
// when it is there, and made again after its removal.
TEST(CalibrationRun, CalibratesWritesAndThenReadsTheSameTable) {
  const calibration_fixture f;
  scripted_detector det(one_class(), f.args({"--splits_num", "2"}));
  det._calibration = f.table.string();
  det._calibration_images = 4;
  fake_network first;
  use_calibration(det, first.as_network());
  // Stops the test here if no ranges arrived, as first.used is dereferenced below.
  ASSERT_TRUE(first.used);
  // Four of the six names spread in byte order: broken.jpg, im_0, im_2, im_3;
  // the broken one is left out; 4 tiles per image.
  const calibration::calibration_table t = calibration::read_calibration_table(f.table);
  // Of the six sorted .jpg names the spread takes positions 0, 1, 3 and 4, which is i * 6 / 4
  // rounded down. The broken file at position 0 is not replaced by another image, so three remain.
  EXPECT_EQ(t.images, (std::vector<std::string>{"im_0.jpg", "im_2.jpg", "im_3.jpg"}));
  // 12 passes and not 16: the broken image costs none.
  EXPECT_EQ(first.passes, 3 * 4);
  EXPECT_EQ(first.used->by_blob, t.ranges);
  EXPECT_EQ(t.rule, calibration::default_range_rule());
  // The input blob of random pixels less the means: its range is within
  // the largest magnitude, the halved positive part's below it.
  EXPECT_GT(t.ranges.at("data"), 50.0f);
  EXPECT_LE(t.ranges.at("data"), 255.0f);
  EXPECT_LT(t.ranges.at("relu"), t.ranges.at("data"));
  // Kept for the comparison at the end, since the file is removed in between.
  const std::string bytes = read_all(f.table);

  fake_network second;
  // The table file now exists, so the same call takes the other path and runs no pass.
  use_calibration(det, second.as_network());
  EXPECT_EQ(second.passes, 0);  // read, not made again
  ASSERT_TRUE(second.used);
  EXPECT_EQ(second.used->by_blob, first.used->by_blob);

  // Without the file, the third call has to calibrate from the images again.
  std::filesystem::remove(f.table);
  fake_network third;
  use_calibration(det, third.as_network());
  EXPECT_EQ(read_all(f.table), bytes);  // the same images give the same bytes
}

// One table is made with splits_num 2; then runs that differ from it in one respect each must be
// refused, with a message giving the value of the table and that of the run.
TEST(CalibrationRun, ATableOfOtherOptionsOrNetworkIsRefused) {
  const calibration_fixture f;
  {
    scripted_detector det(one_class(), f.args({"--splits_num", "2"}));
    det._calibration = f.table.string();
    det._calibration_images = 2;
    fake_network n;
    use_calibration(det, n.as_network());
  }
  // Builds a fresh detector on the existing table and expects use_calibration to throw a
  // runtime_error containing message. ADD_FAILURE records an acceptance without ending the test,
  // so the remaining cases still run.
  const auto refused = [&](std::vector<std::string> extra, bool whole, const std::string& message) {
    scripted_detector det(one_class(), f.args(std::move(extra)));
    det._calibration = f.table.string();
    det._whole_image_pass = whole;
    fake_network n;
    try {
      use_calibration(det, n.as_network());
      ADD_FAILURE() << "accepted: " << message;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(message));
    }
    // The refusal must come before any range is handed to the network.
    EXPECT_FALSE(n.used);
  };
  refused({"--splits_num", "3"}, false, "was made for splits_num 2 but this run has splits_num 3");
  // splits_num fits the table again, so that resize_w is the only difference; -1 is what the table
  // recorded when the option was not given.
  refused({"--splits_num", "2", "--resize_w", "640"}, false,
          "was made for resize_w -1 but this run has resize_w 640");
  refused({"--splits_num", "2"}, true,
          "was made for whole_image_pass off but this run has whole_image_pass on");
  // Has to stay the last case: the prototxt is overwritten under the same path, and later runs
  // would differ from the table in this as well. As the path is unchanged, the refusal must come
  // from the content.
  write_text(f.prototxt, "name: 'other'\n");
  refused({"--splits_num", "2"}, false, "was made for the network definition (prototxt)");
}

TEST(CalibrationRun, AFolderWithoutUsableImagesIsAnError) {
  const calibration_fixture f;
  const temp_folder empty;
  write_text(empty.path() / "x.jpg", "not an image");
  scripted_detector det(one_class(), std::vector<std::string>{"--net", existing_weights(),
                                                              "--img_dir", empty.path().string()});
  det._calibration = (empty.path() / "t.yaml").string();
  fake_network n;
  try {
    use_calibration(det, n.as_network());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The count includes the file that did not decode, which tells this case from a folder without
    // any .jpg.
    EXPECT_THAT(e.what(), HasSubstr("int8 calibration found no usable image among the 1 .jpg"));
  }
  // A failed calibration leaves no table behind that a later run would read.
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "t.yaml"));
  // A table that could not be written is found before any pass.
  scripted_detector no_folder(one_class(), f.args());
  // The images of the fixture are usable here, so only the missing folder "none" can be the reason
  // for the error.
  no_folder._calibration = (empty.path() / "none" / "t.yaml").string();
  fake_network unused;
  try {
    use_calibration(no_folder, unused.as_network());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot be written: its folder"));
  }
  EXPECT_EQ(unused.passes, 0);
  scripted_detector no_dir(one_class(), std::vector<std::string>{"--net", existing_weights()});
  no_dir._calibration = (empty.path() / "t.yaml").string();
  // Without --img_dir the error is an invalid_argument, which a handler for runtime_error does not
  // catch.
  EXPECT_THROW(use_calibration(no_dir, n.as_network()), std::invalid_argument);
}

TEST(CalibrationRun, AValueThatIsNotFiniteIsAnErrorNamingBlobAndImage) {
  const calibration_fixture f;
  scripted_detector det(one_class(), f.args());
  det._calibration = f.table.string();
  fake_network n;
  // A copy whose observe is replaced below; inputs and use still refer to n.
  int8_network broken = n.as_network();
  broken.observe = [](const cv::Mat& data, const float*, const blob_observer& seen) {
    // A cv::Mat copy shares its pixels, so writing the NaN without clone() would alter the
    // caller's blob.
    cv::Mat bad = data.clone();
    bad.ptr<float>()[3] = std::numeric_limits<float>::quiet_NaN();
    seen("data", bad);
  };
  try {
    use_calibration(det, broken);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // "broken.jpg" sorts first but gives no pass, so the first image with a bad value is
    // "im_0.jpg".
    EXPECT_THAT(e.what(), HasSubstr("blob 'data' holds a value that is not finite on image 'im_0.jpg'"));
  }
}

TEST(CalibrationRun, PrecisionAndTableGoTogether) {
  EXPECT_THROW(check_calibration_asked(network_precision::int8, ""), std::runtime_error);
  // A table given to fp32 or bf16 is refused and not silently ignored.
  EXPECT_THROW(check_calibration_asked(network_precision::fp32, "t.yaml"), std::runtime_error);
  EXPECT_THROW(check_calibration_asked(network_precision::bf16, "t.yaml"), std::runtime_error);
  EXPECT_NO_THROW(check_calibration_asked(network_precision::int8, "t.yaml"));
  EXPECT_NO_THROW(check_calibration_asked(network_precision::fp32, ""));
}

}  // namespace
}  // namespace odp
