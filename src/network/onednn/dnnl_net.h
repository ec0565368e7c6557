#pragma once
// A two-stage detection network on oneDNN, split by data flow at the
// proposal step (proposal_flow): the trunk (the layers the proposal step
// and the heads read that do not depend on its regions) as one
// primitive_sequence per image, the proposal step as OpenCV's layer of the
// loaded network on plain layout, then the heads on exactly the real
// proposals: when every layer of the heads has a step on the regions' rows
// (region pooling, inner products as one matrix product over all rows,
// ReLU, dropout, softmax, flatten), as those steps (region max pooling by
// roi_max_pool on channels-last features where nothing else reads them),
// any other heads as region_heads. In bf16 the convolutions and inner products run on
// bfloat16 weights (made once, at start-up) and inputs, accumulating in
// single precision; what the proposal step, the region pooling and softmax
// read and the outputs are single precision. In int8 the network runs in
// single precision until use_int8 gives it the ranges of the blobs its
// int8 layers read (int8_layers.h); forward_observed hands those blobs'
// values on the way.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>
#include <opencv2/dnn.hpp>

#include "network/files/net_definition.h"
#include "network/int8_ranges.h"
#include "network/onednn/int8_layers.h"
#include "network/onednn/parsed_layer.h"
#include "network/onednn/primitive_sequence.h"
#include "network/onednn/region_heads.h"

#include <od_pred/network_precision.h>

namespace odp::onednn {

struct detection_rows {
  cv::Mat rois, cls_prob, bbox_pred;  // real proposals only, valid until the next forward
};

class dnnl_net {
 public:
  // The network for `def` with the weights and layers OpenCV loaded into
  // `trunk` (the layers up to the proposal step, and that step) and `heads`
  // (the layers after it; the same network when OpenCV holds it whole),
  // kept by reference: they must outlive this object. Or the first layer it
  // cannot run. `rois_layer` is the proposal step. Throws
  // std::runtime_error for bf16 on a processor without AVX512_BF16, and for
  // int8 on one without AVX512_VNNI.
  // With `from_file`, the layers of weights_from_file types take their
  // weights from it (read once, as each is read), not from OpenCV's layers,
  // which `trunk` and `heads` then need not hold.
  static std::variant<std::unique_ptr<dnnl_net>, unsupported_layer> make(
      const net_decl& def, cv::dnn::Net& trunk, cv::dnn::Net& heads, const std::string& rois_layer,
      network_precision precision = network_precision::fp32, const file_blobs* from_file = nullptr);

  // `data`: 1 x 3 x H x W; `im_info`: height, width, scale. Runs on
  // `threads` OpenMP threads of the calling thread: run_trunk, the
  // proposal step on its outputs, run_heads on the real proposals.
  detection_rows forward(const cv::Mat& data, const float im_info[3], int threads);

  // The parts of forward() on their own (for measuring them apart): the
  // trunk's outputs (the proposal step's inputs first), valid until the
  // next pass; the proposal step's real rows (R x 5); the heads on `rois`
  // over the last trunk pass.
  const std::vector<cv::Mat>& run_trunk(const cv::Mat& data, int threads);
  cv::Mat run_proposals(const float im_info[3]);
  detection_rows run_heads(const cv::Mat& rois);

  // In int8: the blobs the int8 layers read, in the order they run (empty
  // in other precisions).
  const std::vector<std::string>& int8_inputs() const { return int8_inputs_; }
  // A single-precision forward() that hands each blob of int8_inputs() to
  // `seen` once (with no proposals, the heads' blobs as empty matrices of
  // no rows). Before use_int8 only: throws std::logic_error after it, or in
  // other precisions.
  detection_rows forward_observed(const cv::Mat& data, const float im_info[3], int threads,
                                  const blob_observer& seen);
  // Makes the int8 layers from the ranges (check_int8_ranges first), once;
  // throws std::logic_error in other precisions or when called again.
  void use_int8(const int8_ranges& ranges);

  // Whether the heads run as steps on the regions' rows (every layer of
  // them has one), not as region_heads on the pooled regions.
  bool heads_on_rows() const { return !pooled_heads_; }

  // Another executor of this network, for another thread: its own
  // primitives, activations, proposal step and head steps, reading this
  // one's weights, which exist once (the trunk's and the heads' oneDNN
  // memories, and OpenCV's blobs they are made from). Null when the
  // network holds a layer that only OpenCV's layer object runs besides the
  // proposal step (such objects are not safe to share), and for int8 (its
  // int8 layers are made from its own ranges). Made while this
  // one does not run; this one must outlive it (it reads OpenCV's network
  // that this one reads).
  std::unique_ptr<dnnl_net> executor() const;
  // Bytes of the activation memory of the trunk and of region_heads, as
  // large as the largest input run so far.
  std::size_t activation_bytes() const;
  // The store of the trunk's weights, which executors share.
  const weight_store& trunk_weights() const { return trunk_->weights(); }
  // The activation bytes the trunk takes for a `height` x `width` input,
  // its primitives made for it now (no pass runs).
  std::size_t activation_bytes_for(int height, int width);

  // Multiply-accumulates of the last forward pass: trunk, heads.
  double trunk_macs() const { return trunk_->last_macs(); }
  double head_macs() const { return head_macs_; }

  struct head_step;
  // The network taken apart by data flow, on its way to a dnnl_net.
  struct parts;
  ~dnnl_net();
  dnnl_net(const dnnl_net&) = delete;
  dnnl_net& operator=(const dnnl_net&) = delete;

 private:
  dnnl_net(std::unique_ptr<primitive_sequence> trunk, network_precision precision);
  static std::variant<std::unique_ptr<dnnl_net>, unsupported_layer> assemble(parts& p, network_precision precision);
  // The heads as steps on the rows, their slots numbered.
  std::optional<unsupported_layer> make_steps(std::vector<parsed_layer> heads, const std::vector<std::string>& blobs);
  detection_rows run_steps(const cv::Mat& rois);

  dnnl::engine engine_;
  dnnl::stream stream_;
  std::unique_ptr<primitive_sequence> trunk_;
  network_precision precision_;
  std::vector<std::string> trunk_outputs_;  // proposal bottoms first, then the heads' blobs
  cv::Ptr<cv::dnn::Layer> proposal_;
  std::vector<int> proposal_inputs_;        // per proposal bottom: trunk output, or -1 for im_info
  std::vector<head_step> heads_;
  std::vector<parsed_layer> head_layers_;   // the heads' layers as make_steps got them
  std::shared_ptr<weight_store> head_weights_ = std::make_shared<weight_store>();
  // Heads with convolutions and the like: region_heads on the pooled regions,
  // its pooling layers reading these trunk outputs.
  std::unique_ptr<region_heads> pooled_heads_;
  std::vector<int> pooled_features_;
  std::vector<std::string> head_trunk_blobs_;
  std::set<std::string> channels_last_;     // trunk blobs that come N x H x W x C
  int cls_prob_ = -1, bbox_pred_ = -1, slots_ = 0;
  std::vector<cv::Mat> proposal_storage_;
  // int8: the blobs the int8 layers read, and per trunk one of them its
  // place among the trunk's outputs (-1: the input, `data`).
  std::vector<std::string> int8_inputs_;
  std::vector<std::pair<std::string, int>> observed_trunk_;
  std::vector<parsed_layer> int8_trunk_source_;  // the trunk's layers as read, for the int8 sequence
  std::set<std::string> non_negative_features_;  // trunk blobs the heads read that cannot be negative
  std::vector<std::pair<std::string, std::string>> fp32_heads_;  // the heads' layers left in fp32 (name, type)
  const blob_observer* observer_ = nullptr;
  bool int8_made_ = false;
  const std::vector<cv::Mat>* trunk_out_ = nullptr;
  double head_macs_ = 0;
};

// Whether oneDNN runs bfloat16 on this processor natively (its effective
// instruction set includes AVX512_BF16; DNNL_MAX_CPU_ISA can cap it).
bool processor_has_bf16();
// Whether oneDNN runs 8-bit dot products on this processor natively (its
// effective instruction set includes AVX512_VNNI; DNNL_MAX_CPU_ISA can cap it).
bool processor_has_vnni();

}  // namespace odp::onednn
