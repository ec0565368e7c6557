// pred_img on the shipped sample model and sample images.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include <od_pred/od_pred.h>
#include "network/im_detect.h"
#include <od_pred/yaml_model_config.h>

namespace odp {
namespace {

const std::string kSource = OD_PRED_SOURCE_DIR;

std::unique_ptr<od_pred> sample_detector(std::vector<std::string> extra = {}) {
  auto cfg = std::make_shared<yaml_model_config>(
      yaml_model_config::from_file(kSource + "/models/sample/model.yaml"));
  std::vector<std::string> args{"--def", *cfg->prototxt(), "--net", *cfg->caffemodel(),
                                "--force_cpu", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<od_pred>(cfg, args);
}

image sample(const std::string& name) {
  image im = cv::imread(kSource + "/samples/images/" + name, cv::IMREAD_UNCHANGED);
  if (im.empty()) throw std::runtime_error("cannot read sample image " + name);
  return im;
}

// With one tile and default options the finished table is the decoded
// network output, truncated, with each class's own threshold applied.
TEST(PredImgSampleModel, OneTileMatchesTheDecodedNetworkOutput) {
  auto detector = sample_detector();
  const image im = sample("scene_01.jpg");
  const pred_result r = detector->pred_img(im);
  ASSERT_TRUE(r.dets.has_value());
  ASSERT_FALSE(r.dets->empty()) << "the sample scene holds shapes";

  const im_detect_result raw = detector->im_detect(net_handle(detector->_caffe_net), im);
  det_dict expected;
  for (auto& [name, rows] : detector->filter_result(raw.scores, raw.boxes)) {
    for (det row : rows) {
      if (row[SCORE] < detector->_model_confidence.at(name)) continue;
      for (int c = 0; c < 4; ++c) row[c] = std::trunc(row[c]);
      expected[name].push_back(row);
    }
  }
  EXPECT_EQ(*r.dets, expected);
  EXPECT_GT(r.tm.detect, 0.0);
  EXPECT_GE(r.tm.total, r.tm.detect + r.tm.init);
  ASSERT_TRUE(r.marks.split_locs.has_value());
  EXPECT_EQ(r.marks.split_locs->size(), 1u);
}

// A single-channel input runs, and 3 x 3 tiles give rows inside the
// image for every tile.
TEST(PredImgSampleModel, GreyImagesAndNineTilesRun) {
  auto detector = sample_detector({"--splits_num", "3", "--splits_kernel", "1", "--splits_pad", "16"});
  const image grey = sample("gray_01.jpg");
  ASSERT_EQ(grey.channels(), 1);
  const pred_result r = detector->pred_img(grey);
  ASSERT_TRUE(r.dets.has_value());
  ASSERT_TRUE(r.marks.split_locs.has_value());
  EXPECT_EQ(r.marks.split_locs->size(), 9u);
  for (const auto& [name, rows] : *r.dets)
    for (const det& row : rows) {
      EXPECT_GE(row[X1], 0);
      EXPECT_GE(row[Y1], 0);
      EXPECT_LE(row[X2], grey.cols);
      EXPECT_LE(row[Y2], grey.rows);
    }
}

// Inputs the network proposes no region for (every box would be under
// the smallest proposal side): the table is empty, not an error, and the
// same detector goes on predicting.
struct no_proposal_case {
  const char* what;
  int w, h;
  std::vector<std::string> args;
};

void PrintTo(const no_proposal_case& c, std::ostream* os) { *os << c.what; }

class PredImgNoProposals : public ::testing::TestWithParam<no_proposal_case> {};

TEST_P(PredImgNoProposals, GiveAnEmptyTableAndTheDetectorGoesOn) {
  const no_proposal_case& c = GetParam();
  auto detector = sample_detector(c.args);
  image im(c.h, c.w, CV_8UC3, cv::Scalar(128, 128, 128));
  const pred_result r = detector->pred_img(im);
  ASSERT_TRUE(r.dets.has_value());
  EXPECT_TRUE(r.dets->empty());

  detector->set_args({});
  for (const auto& flag : {"roi_x1", "roi_y1", "roi_x2", "roi_y2", "resize_w"})
    detector->set_arg(flag, std::int64_t{-1});
  const pred_result next = detector->pred_img(sample("scene_01.jpg"));
  ASSERT_TRUE(next.dets.has_value());
  EXPECT_FALSE(next.dets->empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PredImgNoProposals,
    ::testing::Values(
        no_proposal_case{"short_side_12", 40, 12, {}},
        no_proposal_case{"short_side_16", 16, 16, {}},
        no_proposal_case{"resize_w_1", 30, 200, {"--resize_w", "1"}},
        no_proposal_case{"roi_1x1", 100, 100,
                         {"--roi_x1", "5", "--roi_y1", "5", "--roi_x2", "6", "--roi_y2", "6"}}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace odp
