#pragma once
// A detector without a network for pipeline tests: init_caffe creates
// nothing, im_detect hands out prepared raw outputs tile by tile, and the
// operations of the pipeline record that they were called.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <od_pred/od_pred.h>
#include "fixed_config.h"
#include "temp_folder.h"

namespace odp::testing_support {

// Raw output of one tile: R regions over K classes (column 0 background).
struct raw_tile {
  cv::Mat scores, boxes;
  raw_tile(int regions, int classes)
      : scores(regions, classes, CV_32F, cv::Scalar(0)),
        boxes(regions, 4 * classes, CV_32F, cv::Scalar(0)) {}
  raw_tile& set(int r, int k, std::array<float, 4> box, float score) {
    for (int i = 0; i < 4; ++i) boxes.at<float>(r, 4 * k + i) = box[i];
    scores.at<float>(r, k) = score;
    return *this;
  }
};

class scripted_detector : public od_pred {
 public:
  using od_pred::od_pred;

  void init_caffe() override { calls.push_back("init_caffe"); }
  im_detect_result im_detect(const net_handle& /*net*/, const image& im) override {
    calls.push_back("im_detect");
    tile_sizes.push_back(im.size());
    if (first_tile.empty()) first_tile = im.clone();
    if (outputs.empty()) return {cv::Mat(0, 5, CV_32F), cv::Mat(0, 20, CV_32F)};
    raw_tile t = outputs.front();
    outputs.pop_front();
    return {t.scores, t.boxes};
  }
  image before_pred_image(const image& im) override {
    calls.push_back("before_pred_image");
    return od_pred::before_pred_image(im);
  }
  void before_output_results(det_dict& dets) override {
    calls.push_back("before_output_results");
    seen_by_last_hook = dets;
  }

  std::deque<raw_tile> outputs;  // one per tile, in tile order
  std::vector<std::string> calls;
  std::vector<cv::Size> tile_sizes;
  image first_tile;
  det_dict seen_by_last_hook;
};

// A weights file that exists, for detectors whose scripted network never
// reads it (one per test process).
inline std::string existing_weights() {
  static const temp_folder folder;
  static const std::string path = [] {
    const auto p = folder.path() / "scripted.caffemodel";
    touch(p);
    return p.string();
  }();
  return path;
}

}  // namespace odp::testing_support
