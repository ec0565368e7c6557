#pragma once
// A Caffe-format detection network, with the calls the detector knows from
// Caffe: the network object built from a definition, weights and phase,
// and the process-wide processor / graphics-card mode, which every network
// applies when it next runs. OpenCV's DNN module loads every network and
// runs it on graphics cards; on the processor the network runs on oneDNN
// (onednn::dnnl_net) where that back end takes every layer, else on OpenCV.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "network/int8_ranges.h"
#include "network/regions/proposal_cut.h"

#include <od_pred/net_handle.h>
#include <od_pred/network_backend.h>
#include <od_pred/network_precision.h>
#include "network/files/network_file_limits.h"

namespace odp {
class proposal_layer;
struct weights_layer;
}
namespace odp::onednn {
class dnnl_net;
}

namespace odp::caffe {

enum phase { TRAIN = 0, TEST = 1 };

// ---- process-wide mode (Caffe starts in processor mode on card 0)
void set_mode_cpu();
void set_mode_gpu();
// Selects graphics card `id`: OpenCV's CUDA back end when it has one and
// the card exists, else the id-th OpenCL graphics device. Throws
// std::runtime_error naming the card (and that `--force_cpu 1` selects the
// processor) when there is no such card.
void set_device(int id);

enum class mode { cpu, gpu };
mode current_mode();
int current_device();
// Graphics cards usable by the DNN module: CUDA devices when OpenCV has a
// CUDA back end, otherwise OpenCL devices of the graphics-card type.
int graphics_card_count();

// The raw outputs of one forward pass, real proposals only.
struct net_outputs {
  cv::Mat rois;       // R x 5: batch index, x1, y1, x2, y2 (in input pixels)
  cv::Mat cls_prob;   // R x K
  cv::Mat bbox_pred;  // R x 4K, R x 8 (background + one class-agnostic box) or R x 4 (one box)
};

// The rows the heads run on for `real` proposals when OpenCV runs on
// `threads` threads: the real ones, and zero rows up to more than half the
// threads. OpenCV's convolution splits each region's map among the threads
// when there are fewer than half as many regions as threads, which rounds
// differently from the padded whole pass; from that count on, every region
// is computed as the whole pass computes it.
int heads_rows(int real, int threads);

class Net {
 public:
  // Loads the definition and weights for inference (only TEST is
  // supported), checks the classic two-stage layout (inputs `data` and
  // `im_info`, nothing else; outputs `rois`, `cls_prob`, `bbox_pred`) and
  // that the weights fit the layers, cuts the network at the proposal step
  // (cut_heads; the whole network when it cannot be cut) and runs one
  // trial pass, so that anything OpenCV cannot run fails here. Throws
  // std::runtime_error naming the files, the fault and, where known, the
  // layer. On the processor the network runs on `backend` (logged once at
  // info); `onednn` on a network oneDNN cannot run throws, naming the layer.
  // `precision` bf16 (logged once at info) needs the network on oneDNN: a
  // network that would run on OpenCV, or a processor without AVX512_BF16,
  // throws naming the option and the reason; so does a pass in a
  // graphics-card mode. `precision` int8 is checked the same way (a
  // processor without AVX512_VNNI throws) and runs in fp32 until
  // use_int8.
  // Each file must be a regular file (or a link to one) within its limit of
  // `limits`, looked at before anything opens it to read.
  Net(const std::string& prototxt, const std::string& caffemodel, phase p,
      network_backend backend = network_backend::automatic,
      network_precision precision = network_precision::fp32,
      const network_file_limits& limits = network_file_limits_from_environment());
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // `data`: 1 x 3 x H x W blob; `im_info`: height, width, scale (fed in the
  // shape the definition declares). Applies the current mode first. Safe to
  // call from several threads: calls on one net run one after another,
  // calls on different nets in parallel. Throws image_run_error, naming the
  // layer where it is known, when the network cannot run on this input.
  net_outputs forward(const cv::Mat& data, const float im_info[3]);

  // With precision int8 the net is built and checked (oneDNN back end, processor mode, VNNI) but runs in fp32
  // until use_int8() gives it the ranges; then the int8 layers are made once. Throws std::runtime_error naming
  // a blob of int8_inputs() that `ranges` lacks, or a range that is not finite and > 0.
  void use_int8(const int8_ranges& ranges);
  // The blobs the int8 layers read, in the order they run (empty unless precision is int8).
  std::vector<std::string> int8_inputs() const;
  // One single-precision forward pass, as forward(), handing each blob of int8_inputs() to `seen`
  // (name, CV_32F values as the layer reads them, i.e. after any ReLU folded into the layer before) once per pass.
  // With no proposals the heads' blobs come as matrices of no rows. Before use_int8() only (std::logic_error
  // after it, or unless precision is int8).
  net_outputs forward_observed(const cv::Mat& data, const float im_info[3],
                               const std::function<void(const std::string& blob, const cv::Mat& values)>& seen);

  int num_classes() const { return num_classes_; }
  // Columns of bbox_pred per region: 4 x K, 8 or 4.
  int bbox_columns() const { return bbox_columns_; }
  const std::string& prototxt() const { return prototxt_; }
  const std::string& caffemodel() const { return caffemodel_; }
  // The network holding the proposal step: the trunk when the network is
  // cut, else the whole network. On oneDNN it is the whole network, with
  // the weights of only the layers oneDNN does not read from the file
  // (onednn::weights_from_file): it runs no pass of its own then.
  cv::dnn::Net& dnn() { return trunk_; }
  // The layers of the whole network whose outputs forward() gives: rois,
  // cls_prob, bbox_pred.
  std::vector<std::string> output_layers() const {
    return {rois_layer_, cls_prob_layer_, bbox_pred_layer_};
  }
  // OpenCV's cut of the network at the proposal step, when it is cut.
  const std::optional<heads_cut>& heads() const { return heads_; }
  // Whether forward() runs the heads on the real proposals only (a cut
  // network on the processor); otherwise they run on the proposal step's
  // padded rows.
  bool heads_on_real_rows() const;
  // Whether passes on the processor run on oneDNN.
  bool runs_on_onednn() const { return onednn_ != nullptr; }
  // Whether oneDNN read the weights of its convolutions and inner products
  // straight from the weights file (OpenCV's networks then lack them).
  bool weights_read_from_file() const { return opencv_partial_; }
  // The oneDNN network (null on OpenCV), for measuring its parts apart.
  onednn::dnnl_net* onednn_network() { return onednn_.get(); }

  // Another executor of `source`'s network for another thread
  // (onednn::dnnl_net::executor): its own primitives, activations and
  // proposal step over the weights `source` holds, which exist once; it
  // keeps `source` alive. Null where the weights are not shared: `source`
  // runs on OpenCV, holds a layer only OpenCV's layer object runs, or runs
  // in int8. In a
  // graphics-card mode an executor runs on an OpenCV copy of the network of
  // its own, loaded at its first such pass. Made while `source` does not run.
  static std::shared_ptr<Net> executor_of(const std::shared_ptr<Net>& source);
  // Whether this net reads another's weights (made by executor_of).
  bool shares_weights() const { return source_ != nullptr; }

 private:
  net_outputs run(const cv::Mat& data, const float im_info[3]);
  net_outputs run_whole(const cv::Mat& data, const float im_info[3]);
  net_outputs run_cut(const cv::Mat& data, const float im_info[3]);
  net_outputs run_on_onednn(const cv::Mat& data, const float im_info[3], 
                            const std::function<void(const std::string&, const cv::Mat&)>* seen = nullptr);
  // Throws for a precision other than fp32 in a graphics-card mode.
  void check_processor_mode() const;
  void check_layout(const net_decl& def);
  void set_up(const net_decl& def, const cv::dnn::MatShape& data_shape, const std::string& whole_reason);
  void choose_backend(const net_decl& def, network_backend backend, network_precision precision);
  // The network on oneDNN with the weights its convolutions and inner
  // products read straight from the mapped weights file `bytes` (its layer
  // entries `entries`), OpenCV holding only the rest; a graphics-card pass
  // runs on an OpenCV copy of its own. False, with nothing changed, where
  // the network is to be loaded as OpenCV loads it: the OpenCV back end,
  // blobs in a form not read here, a layer or trial pass oneDNN refuses.
  // Throws weights_read_error for a blob that does not fill its shape.
  bool load_from_file(const net_decl& def, const std::string& def_text, std::string_view bytes,
                      const std::vector<weights_layer>& entries, const heads_cut_result& split,
                      network_backend backend, network_precision precision);
  // Sets num_classes_ and bbox_columns_ from the values per region of
  // cls_prob and bbox_pred, checking that they fit each other.
  void set_output_widths(int cls_columns, int bbox_columns);
  void log_onednn_choice(network_precision precision) const;
  // The proposal step and how the heads run, at debug; `whole_reason`
  // says why the network is not cut at the proposal step.
  void log_set_up(const std::string& whole_reason);
  // The heads on the first `rows` rows of `rois`, with the trunk's outputs
  // `trunk_outs` (in the order of trunk_layers_).
  void run_heads(const cv::Mat& rois, int rows, const std::vector<std::vector<cv::Mat>>& trunk_outs,
                 const cv::Mat& info, cv::Mat& cls, cv::Mat& bbox);
  cv::Mat info_blob(const float im_info[3]) const;
  const odp::proposal_layer& proposal_step();
  void apply_mode();

  std::string prototxt_, caffemodel_;
  cv::dnn::Net trunk_, heads_net_;
  std::optional<heads_cut> heads_;
  std::vector<std::string> trunk_layers_;  // the trunk layers the heads read, distinct
  std::vector<int> info_shape_;            // im_info as the definition declares it
  std::vector<std::string> inputs_;        // the network's inputs in declared order
  net_decl def_;                           // the definition as scanned, for naming layers
  std::string rois_layer_, cls_prob_layer_, bbox_pred_layer_;
  int num_classes_ = 0, bbox_columns_ = 0;
  unsigned applied_generation_ = 0;
  bool on_processor_ = true;  // the mode last applied; the set-up pass runs on the processor
  std::unique_ptr<onednn::dnnl_net> onednn_;
  network_precision precision_ = network_precision::fp32;
  std::mutex forward_mutex_;
  // An executor: the net whose weights it reads, and its own OpenCV copy
  // for graphics-card passes once one ran.
  std::shared_ptr<Net> source_;
  std::unique_ptr<Net> opencv_copy_;
  // Whether OpenCV's networks lack the weights oneDNN read from the file.
  bool opencv_partial_ = false;
  Net() = default;
  Net& opencv_copy();
};

}  // namespace odp::caffe

namespace odp {

// The library's way from the public net_handle to the network behind it.
struct net_access {
  static caffe::Net* net(const net_handle& h) noexcept { return h.net_.get(); }
};

}  // namespace odp
