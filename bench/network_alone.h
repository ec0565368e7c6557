#pragma once
// The network alone, as the benchmarks time it: every layer of a detection
// network except the proposal step, which gives a constant instead, the
// proposals the real step made for that input (recorded before the clock,
// the same rows, padded as the step pads them). The network files are
// loaded once more, on the back end asked for, with a layer standing in for
// the proposal step; it runs the real step while recording.
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <od_pred/network_backend.h>
#include "network/caffe_net.h"
#include "network/regions/proposal_params.h"

namespace odp::bench {

// What the proposal step gave for one input: its outputs as it gave them
// (rois padded to post_nms_top_n rows, and their scores for a second top)
// and how many rows are real.
struct recorded_proposals {
  std::vector<cv::Mat> outputs;
  int real_rows = 0;
  // The real rows of rois (R x 5).
  cv::Mat rois() const;
};

class proposal_stand_in;

class network_alone {
 public:
  // Throws std::runtime_error when the network's rois layer is not the
  // proposal step.
  network_alone(const std::string& prototxt, const std::string& caffemodel, network_backend backend);
  ~network_alone();
  network_alone(const network_alone&) = delete;
  network_alone& operator=(const network_alone&) = delete;

  // One pass with the real proposal step; what the step gave.
  recorded_proposals record(const cv::Mat& data, const float im_info[3]);
  // One pass with the proposal step giving `p`: the network alone.
  caffe::net_outputs forward(const cv::Mat& data, const float im_info[3], const recorded_proposals& p);

  // What the proposal step gives in passes run through net() directly:
  // `p` (kept by pointer), or the real step's proposals for null.
  void give(const recorded_proposals* p);
  // Whether later passes keep copies of the proposal step's inputs
  // (scores, deltas, im_info), and those of the last pass.
  void keep_step_inputs(bool keep);
  const std::vector<cv::Mat>& step_inputs() const;

  caffe::Net& net() { return *net_; }
  const proposal_params& params() const;

 private:
  std::unique_ptr<caffe::Net> net_;
  proposal_stand_in* step_ = nullptr;  // owned by the network's layer
};

// Throws std::runtime_error naming `what` unless `recorded` holds exactly
// the rows `real` (R x 5) in the same order.
void check_same_proposals(const cv::Mat& recorded, const cv::Mat& real, const std::string& what);

}  // namespace odp::bench
