// im_detect through OpenCV DNN against an independent torch / numpy run of
// the same test-time path (tools/sample_model/reference.py) on the shipped
// sample model. Each fixture file holds, for one sample image, the image
// and blob sizes, the scale, and the first proposals with their class
// scores and per-class boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "network/caffe_net.h"
#include "network/im_detect.h"

namespace fs = std::filesystem;

namespace {

// The build supplies both directories as macros. The order of these constants matters, since the
// later paths are built from kSource while the program starts up.
const fs::path kSource = OD_PRED_SOURCE_DIR;
const fs::path kModelDir = kSource / "models" / "sample";
const fs::path kFixtureDir = fs::path(OD_PRED_TEST_DATA_DIR) / "reference";

// Entry i of rois, scores and boxes describes the same proposal. These lists hold just the first
// proposals, while total_rois counts all that the reference run produced.
struct reference_image {
  std::string name;
  fs::path image;
  int width = 0, height = 0;
  int blob_width = 0, blob_height = 0;
  double scale = 0;
  int total_rois = 0;
  int classes = 0;
  std::vector<std::vector<double>> rois;    // x1, y1, x2, y2 in blob pixels
  std::vector<std::vector<double>> scores;  // K per row
  std::vector<std::vector<double>> boxes;   // 4K per row
};

// Recognises header lines by their first word and takes any other line as a data row. The rows
// line must come before the data, because the number of classes decides how a row is split.
reference_image read_fixture(const fs::path& file) {
  reference_image r;
  r.name = file.filename().string();
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::string line, word;
  // Stays -1 if the file has no rows line, which the final check then rejects.
  int rows = -1;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    if (line.rfind("image ", 0) == 0) {
      // The second read overwrites the keyword with the path, which ends at the first blank and is
      // taken relative to the source tree.
      ls >> word >> word;
      r.image = kSource / word;
    } else if (line.rfind("size ", 0) == 0) {
      ls >> word >> r.width >> r.height;
    } else if (line.rfind("blob ", 0) == 0) {
      ls >> word >> r.blob_width >> r.blob_height >> r.scale;
    } else if (line.rfind("rows ", 0) == 0) {
      // The labels between the numbers are read and dropped without a check, so the order of the
      // numbers is what counts.
      ls >> word >> rows >> word >> r.total_rois >> word >> r.classes;
    } else {
      std::vector<double> v;
      double x;
      while (ls >> x) v.push_back(x);
      const std::size_t k = static_cast<std::size_t>(r.classes);
      // A row holds 4 box values, K scores and 4K class boxes; for K = 3 that is 19 numbers, split
      // into 0-3, 4-6 and 7-18. Reading stops at the first text that is not a number, so such a
      // row fails here as too short, and so does a data row placed before the rows line.
      if (r.classes <= 0 || v.size() != 4 + 5 * k)
        throw std::runtime_error("bad row in " + file.string() + ": " + line);
      r.rois.emplace_back(v.begin(), v.begin() + 4);
      r.scores.emplace_back(v.begin() + 4, v.begin() + 4 + k);
      r.boxes.emplace_back(v.begin() + 4 + k, v.end());
    }
  }
  // Catches truncated files, which would otherwise pass with fewer comparisons.
  if (rows < 1 || static_cast<int>(r.rois.size()) != rows)
    throw std::runtime_error("row count mismatch in " + file.string());
  return r;
}

std::vector<fs::path> fixture_files() {
  std::vector<fs::path> files;
  // A missing directory gives an empty list instead of an exception, so SetUp can skip the test.
  if (fs::is_directory(kFixtureDir))
    for (const auto& e : fs::directory_iterator(kFixtureDir))
      if (e.path().extension() == ".txt") files.push_back(e.path());
  // The order of directory_iterator is unspecified; sorting keeps runs and their reports
  // comparable.
  std::sort(files.begin(), files.end());
  return files;
}

bool model_present() {
  return fs::exists(kModelDir / "test.prototxt") && fs::exists(kModelDir / "sample.caffemodel");
}

class ReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and the test body is not run, so the bodies can rely on net_
    // being set and on at least one fixture file.
    if (!model_present()) GTEST_SKIP() << "sample model not found in " << kModelDir;
    if (fixture_files().empty()) GTEST_SKIP() << "no reference fixture in " << kFixtureDir;
    odp::caffe::set_mode_cpu();
    net_ = std::make_unique<odp::caffe::Net>((kModelDir / "test.prototxt").string(),
                                             (kModelDir / "sample.caffemodel").string(),
                                             odp::caffe::TEST);
  }
  std::unique_ptr<odp::caffe::Net> net_;
};

// Index of the network proposal closest to `roi` (largest coordinate
// difference), and that difference.
std::pair<int, double> nearest_roi(const cv::Mat& rois, const std::vector<double>& roi) {
  int best = -1;
  double best_d = 1e30;
  for (int i = 0; i < rois.rows; ++i) {
    double d = 0;
    for (int c = 0; c < 4; ++c)
      d = std::max(d, std::abs(static_cast<double>(rois.at<float>(i, c + 1)) - roi[c]));
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return {best, best_d};
}

TEST_F(ReferenceTest, FixtureCoversSeveralImages) {
  // Three sample images: a regular scene, one capped by the longer side and
  // a large one scaled down.
  EXPECT_GE(fixture_files().size(), 3u);
}

TEST_F(ReferenceTest, ScaleAndBlobSizeMatch) {
  for (const auto& file : fixture_files()) {
    SCOPED_TRACE(file.filename().string());
    const reference_image ref = read_fixture(file);
    const cv::Mat im = cv::imread(ref.image.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(im.empty()) << ref.image;
    // A different image size would make the scale and blob checks below meaningless, so the test
    // stops here.
    ASSERT_EQ(im.cols, ref.width);
    ASSERT_EQ(im.rows, ref.height);
    EXPECT_NEAR(odp::image_scale(im.rows, im.cols), ref.scale, 1e-12);
    // The blob is built with the scale from the fixture, so an error in image_scale does not also
    // show up as a wrong blob size.
    const cv::Mat blob = odp::image_blob(im, ref.scale);
    ASSERT_EQ(blob.dims, 4);
    EXPECT_EQ(blob.size[1], 3);
    // The blob is ordered batch, channels, height, width, so height is compared before width.
    EXPECT_EQ(blob.size[2], ref.blob_height);
    EXPECT_EQ(blob.size[3], ref.blob_width);
  }
}

TEST_F(ReferenceTest, ImDetectAgreesWithTorchReference) {
  for (const auto& file : fixture_files()) {
    SCOPED_TRACE(file.filename().string());
    const reference_image ref = read_fixture(file);
    const cv::Mat im = cv::imread(ref.image.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(im.empty()) << ref.image;

    // The proposals themselves, to pair rows whatever their order.
    const double scale = odp::image_scale(im.rows, im.cols);
    const cv::Mat blob = odp::image_blob(im, scale);
    // The order is blob height, blob width, scale.
    const float im_info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]),
                              static_cast<float>(scale)};
    const odp::caffe::net_outputs raw = net_->forward(blob, im_info);
    ASSERT_EQ(raw.rois.cols, 5);
    EXPECT_EQ(raw.rois.rows, ref.total_rois);

    // im_detect returns no proposals, so its rows are matched through the separate forward run
    // above. This relies on both runs giving the proposals in the same order.
    const odp::im_detect_result det = odp::im_detect(*net_, im);
    ASSERT_EQ(det.scores.rows, raw.rois.rows);
    ASSERT_EQ(det.scores.cols, ref.classes);
    ASSERT_EQ(det.boxes.cols, 4 * ref.classes);
    // at<float> reads the memory as float whatever the matrix holds, so type and shape have to be
    // settled before the loop.
    ASSERT_EQ(det.scores.type(), CV_32F);
    ASSERT_EQ(det.boxes.type(), CV_32F);

    double worst_score = 0, worst_box = 0, worst_roi = 0;
    for (std::size_t r = 0; r < ref.rois.size(); ++r) {
      const auto [row, d] = nearest_roi(raw.rois, ref.rois[r]);
      ASSERT_GE(row, 0);
      // A match must lie within half a blob pixel in each coordinate. Without one, the scores
      // below would be compared with those of some other proposal.
      ASSERT_LT(d, 0.5) << "reference proposal " << r << " has no counterpart";
      worst_roi = std::max(worst_roi, d);
      for (int k = 0; k < ref.classes; ++k) {
        const double ds = std::abs(det.scores.at<float>(row, k) - ref.scores[r][k]);
        worst_score = std::max(worst_score, ds);
        EXPECT_LE(ds, 1e-3) << "proposal " << r << " class " << k;
        for (int c = 0; c < 4; ++c) {
          // Class boxes lie side by side, four columns each: class 2, coordinate 1 is column 9.
          const double db = std::abs(det.boxes.at<float>(row, 4 * k + c) - ref.boxes[r][4 * k + c]);
          worst_box = std::max(worst_box, db);
          EXPECT_LE(db, 0.5) << "proposal " << r << " class " << k << " coordinate " << c;
        }
      }
    }
    // The largest deviations go into the test report even when the test passes, which shows how
    // near the limits a run came.
    RecordProperty(ref.name + "_worst_roi", std::to_string(worst_roi));
    RecordProperty(ref.name + "_worst_score", std::to_string(worst_score));
    RecordProperty(ref.name + "_worst_box", std::to_string(worst_box));
  }
}

TEST_F(ReferenceTest, ProposalsComeInObjectnessOrder) {
  // The reference rows are the first proposals in the layer's output order;
  // the network's first rows should be the same proposals, in that order,
  // apart from near-equal objectness swapping neighbours.
  for (const auto& file : fixture_files()) {
    SCOPED_TRACE(file.filename().string());
    const reference_image ref = read_fixture(file);
    const cv::Mat im = cv::imread(ref.image.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(im.empty());
    const double scale = odp::image_scale(im.rows, im.cols);
    const cv::Mat blob = odp::image_blob(im, scale);
    const float im_info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]),
                              static_cast<float>(scale)};
    const odp::caffe::net_outputs raw = net_->forward(blob, im_info);
    int displaced = 0;
    for (std::size_t r = 0; r < ref.rois.size(); ++r) {
      const auto [row, d] = nearest_roi(raw.rois, ref.rois[r]);
      // Also covers a run without proposals, where the distance is 1e30.
      ASSERT_LT(d, 0.5);
      // A shift of up to two places is accepted: reference row 5 may turn up in rows 3 to 7. The
      // cast keeps the subtraction signed, since an unsigned one would wrap around for rows that
      // moved forward.
      if (std::abs(row - static_cast<int>(r)) > 2) ++displaced;
    }
    EXPECT_EQ(displaced, 0);
  }
}

}  // namespace
