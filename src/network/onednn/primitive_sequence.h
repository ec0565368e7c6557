#pragma once
// Layers on one image (or on a batch of pooled regions) in definition
// order, run as a sequence of oneDNN primitives that each layer kind's
// builder makes (layers/layer_kinds.h), with the kinds' fusions applied
// first (BatchNorm, Scale, a residual Eltwise SUM and ReLU folded into the
// convolution before them). Activations stay in the layouts oneDNN
// prefers; the blobs asked for come back in plain layout. Primitives and
// activation memory are made once per input shape and OpenMP thread count
// (a shape_instance: a primitive runs on the threads it was made for; the
// most recent KEPT_SHAPES are kept); weights are reordered once per layout and kept. In bf16 the
// convolutions and inner products take bfloat16 weights and inputs and
// write bfloat16 (accumulating in single precision); the layers after them
// run on what they are given, softmax on single precision, and the blobs
// asked for come back in single precision. In int8 the convolutions that
// plan_int8 describes take s8 weights (quantised once per layout) and u8 or
// s8 inputs; the other layers run in single precision, max pooling also on
// the 8-bit outputs an int8 convolution leaves for the next.
#include <list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>
#include <opencv2/core.hpp>

#include "network/int8_ranges.h"
#include "network/onednn/parsed_layer.h"
#include "network/onednn/layers/step_builder.h"
#include "network/onednn/weight_store.h"

#include <od_pred/network_precision.h>

namespace odp::onednn {

class primitive_sequence {
 public:
  // `layers` in definition order; `input` names the blob fed to run();
  // `outputs` the blobs it returns; those of them in `channels_last` that
  // have four axes come back as N x H x W x C. Throws std::runtime_error
  // naming a layer whose bottom no earlier layer makes (a layer_failure).
  primitive_sequence(std::vector<parsed_layer> layers, std::string input, std::vector<std::string> outputs,
                     network_precision precision = network_precision::fp32, std::set<std::string> channels_last = {});
  // The same on several inputs (fed to run() in this order), keeping the
  // instances of the last `kept_shapes` input shapes and thread counts (the
  // constructor above keeps KEPT_SHAPES).
  primitive_sequence(std::vector<parsed_layer> layers, std::vector<std::string> inputs, std::vector<std::string> outputs,
                     std::size_t kept_shapes, network_precision precision = network_precision::fp32,
                     std::set<std::string> channels_last = {});
  // The one-input sequence in int8: the convolutions plan_int8 describes
  // from `ranges` run in int8 (int8_layers.h), the rest in fp32.
  primitive_sequence(std::vector<parsed_layer> layers, std::string input, std::vector<std::string> outputs,
                     const int8_ranges& ranges, std::set<std::string> channels_last = {});
  ~primitive_sequence();
  // In int8: the convolutions, deconvolutions and inner products left in
  // fp32 (name, type).
  const std::vector<std::pair<std::string, std::string>>& fp32_layers() const { return fp32_layers_; }
  primitive_sequence(const primitive_sequence&) = delete;
  primitive_sequence& operator=(const primitive_sequence&) = delete;

  // Runs on `data` (CV_32F, N-D, continuous) with the calling thread's
  // OpenMP thread count (omp_get_max_threads). Returns the outputs in plain
  // layout (CV_32F, shapes as Caffe's) or channels-last as asked for, valid
  // until the next run. Throws
  // std::runtime_error naming the layer when the input does not fit it.
  const std::vector<cv::Mat>& run(const cv::Mat& data);
  const std::vector<cv::Mat>& run(const std::vector<cv::Mat>& inputs);

  // The outputs' shapes for inputs of these shapes (making the instance
  // for them when there is none). Throws as run() does.
  const std::vector<std::vector<int>>& output_shapes(const std::vector<std::vector<int>>& input_shapes);

  // Multiply-accumulates of the last run's convolutions and inner products.
  double last_macs() const;

  // Another sequence of these layers that reads this one's weights (held
  // once, in `weights()`): its own instances, activations and stream, so
  // that the two run at the same time on different threads. Made while
  // this one does not run.
  std::unique_ptr<primitive_sequence> sibling() const;
  const weight_store& weights() const { return *weights_; }
  // Bytes of the activation memory the instances share, as large as the
  // largest instance made so far.
  std::size_t activation_bytes() const;

  // How the leading spatial layers run in bands of rows (band_plan.h:
  // the rule and its limits, the threads being each instance's own); for
  // the instances made after the call.
  void set_band_limits(const band_limits& limits) { band_limits_ = limits; }
  const band_limits& get_band_limits() const { return band_limits_; }
  // Layers the last run ran in bands (0: none).
  std::size_t last_banded_layers() const { return last_ ? last_->banded_layers : 0; }

  // Input shapes (with thread counts) whose instances the one-input
  // sequence keeps, the least recently run let go first.
  // An instance holds primitives only (its activations are the shared
  // pool's, its weights the sequence's): a folder of images cut into 3 x 3 tiles
  // gives a couple of dozen shapes (tile sizes differ by a pixel or two
  // after scaling), all of which stay.
  static constexpr std::size_t KEPT_SHAPES = 32;
  // Instances held now.
  std::size_t kept_instances() const { return instances_.size(); }

 private:
  struct sibling_of {
    const primitive_sequence& source;
  };
  explicit primitive_sequence(sibling_of from);
  // The instance for inputs of these shapes on `threads` OpenMP threads.
  shape_instance& instance_for(const std::vector<std::vector<int>>& shapes, int threads);
  // Makes one, the pool's slots as large as its buffers.
  std::unique_ptr<shape_instance> make_instance(const std::vector<std::vector<int>>& shapes, int threads);
  // Points the instance's memory objects at the pool's slots, unless they
  // already are.
  void bind(shape_instance& p);
  // Layer `index`'s weights in layout `md`: from the layer's own weights,
  // or in bf16 from the first layout made (the layer's single-precision
  // weights are let go once they are held in bfloat16).
  dnnl::memory weights_for(std::size_t index, const dnnl::memory::desc& md);
  // The same with the store's memories of the layer (`held`) in hand.
  dnnl::memory weights_in(std::size_t index, const dnnl::memory::desc& md, std::vector<dnnl::memory>& held);

  dnnl::engine engine_;
  dnnl::stream stream_;
  std::vector<parsed_layer> layers_;  // with folded followers removed
  std::vector<bool> fused_relu_;    // per layer: ReLU folded into it
  std::vector<float> fused_slope_;
  // Per layer: the weights' input channels per group (convolution) or
  // values per row (inner product), known when the weights are let go.
  std::vector<int> weight_inputs_;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
  std::size_t kept_shapes_ = KEPT_SHAPES;
  band_limits band_limits_;
  std::set<std::string> channels_last_;
  dnnl::memory::data_type compute_;  // of convolutions and inner products
  // Keyed by the input shapes followed by { thread count }; most recent first.
  std::list<std::pair<std::vector<std::vector<int>>, std::unique_ptr<shape_instance>>> instances_;
  // The values' memory, shared by the instances (one runs at a time): slot
  // k holds buffer k of every instance, as large as the largest of them. A
  // slot that grows moves; `pool_moves_` counts the moves, so that an
  // instance knows when to point its memory objects at the slots again.
  struct pool_slot;
  std::vector<pool_slot> pool_;
  std::size_t pool_moves_ = 0;
  // Weights per layer (keyed by its index) in the layouts asked for so
  // far, shared with the siblings.
  std::shared_ptr<weight_store> weights_ = std::make_shared<weight_store>();
  std::vector<cv::Mat> results_;
  shape_instance* last_ = nullptr;
  std::vector<std::pair<std::string, std::string>> fp32_layers_;
};

// A layer of a sequence that cannot be set up, named with its type.
struct layer_failure : std::runtime_error {
  layer_failure(std::string layer_name, std::string layer_type, const std::string& what)
      : std::runtime_error(what), name(std::move(layer_name)), type(std::move(layer_type)) {}
  std::string name, type;
};

}  // namespace odp::onednn
