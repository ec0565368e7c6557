#pragma once
// The region proposal step of the classic two-stage detector, and the
// OpenCV DNN layer that runs it inside a network.
//
// OpenCV does not know Caffe's `type: 'Python'` layers; the back end
// registers a layer of that type which accepts only the classic proposal
// layer (module 'rpn.proposal_layer', class 'ProposalLayer') and performs
// the step itself. The same layer also stands in for `type: 'Proposal'`.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "network/regions/proposal_params.h"

namespace odp {

// The module and class of the one Python layer the back end provides.
inline constexpr const char* PROPOSAL_MODULE = "rpn.proposal_layer";
inline constexpr const char* PROPOSAL_CLASS = "ProposalLayer";

// Anchors around the base box (0, 0, base_size - 1, base_size - 1): for each
// ratio (in order) the box of the same area with that height/width ratio,
// sides rounded half to even, then for each scale that box scaled about its
// centre. Row a = ratio_index * scales + scale_index; columns x1, y1, x2, y2.
cv::Mat generate_anchors(int base_size, const std::vector<float>& ratios,
                         const std::vector<float>& scales);

// The sort key of a candidate with this (non-NaN) score at anchor slot
// `slot`: keys in ascending order are the candidates by descending score,
// equal scores (-0 equal to +0) by ascending slot. proposal_key_slot gives
// the slot back.
std::uint64_t proposal_sort_key(float score, std::uint32_t slot);
std::uint32_t proposal_key_slot(std::uint64_t key);

// One proposal step. `scores`: 1 x 2A x H x W (first A channels background,
// last A foreground); `deltas`: 1 x 4A x H x W (channels 4a..4a+3 = dx, dy,
// dw, dh of anchor a); `im_info`: image height, width and scale. Anchors are
// shifted to every position (position-major: y, then x, then anchor), the
// deltas applied, boxes clipped to the image, those with a side below
// min_size * scale dropped, the rest sorted by foreground score (equal
// scores: earlier first), cut to pre_nms_top_n, suppressed at nms_thresh and
// cut to post_nms_top_n. Returns n x 5 rows (0, x1, y1, x2, y2), CV_32F;
// `kept_scores`, when given, becomes the n x 1 foreground scores of those
// rows (the classic layer's second top).
cv::Mat propose(const cv::Mat& scores, const cv::Mat& deltas, const float im_info[3],
                const proposal_params& params, const cv::Mat& anchors,
                cv::Mat* kept_scores = nullptr);

// The layer OpenCV creates for a proposal step. Its outputs (the rois, and
// their scores for a layer with a second top) are padded to post_nms_top_n
// rows with zero rows, since OpenCV needs fixed output shapes; real_rows()
// tells how many rows of the last output are real proposals.
class proposal_layer : public cv::dnn::Layer {
 public:
  explicit proposal_layer(const cv::dnn::LayerParams& params);
  static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params);

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int required_outputs,
                       std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>& internals) const override;
  void forward(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs,
               cv::OutputArrayOfArrays internals) override;

  int real_rows() const { return real_rows_; }
  const proposal_params& params() const { return params_; }

 protected:
  // For a layer standing in for the step: the real rows of what it gave.
  void set_real_rows(int rows) { real_rows_ = rows; }

 private:
  proposal_params params_;
  cv::Mat anchors_;
  int real_rows_ = 0;
};

// Registers proposal_layer for the types 'Python' and 'Proposal' with
// OpenCV's layer factory, once per process.
void register_proposal_layer();

}  // namespace odp
