#pragma once
// A chain of layers on one image, run as oneDNN primitives: convolutions
// (BatchNorm, Scale and ReLU that follow them folded in), pooling, LRN,
// ReLU, softmax, concat, eltwise, BatchNorm/Scale, inner product,
// flatten/reshape, dropout. Activations stay in the layouts oneDNN prefers;
// the blobs asked for come back in plain layout. Primitives and activation
// memory are made once per input shape (the most recent KEPT_SHAPES are kept);
// weights are reordered once per layout and kept. In bf16 the convolutions
// and inner products take bfloat16 weights and inputs and write bfloat16
// (accumulating in single precision); the layers after them run on what
// they are given, softmax on single precision, and the blobs asked for come
// back in single precision.
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>
#include <opencv2/core.hpp>

#include "network/onednn/dnnl_layer.h"

#include <od_pred/network_precision.h>

namespace odp::onednn {

class dnnl_graph {
 public:
  // `layers` in definition order; `input` names the blob fed to run();
  // `outputs` the blobs it returns. Throws std::runtime_error naming a layer
  // whose bottom no earlier layer makes.
  dnnl_graph(std::vector<dnnl_layer> layers, std::string input, std::vector<std::string> outputs,
             network_precision precision = network_precision::fp32);
  ~dnnl_graph();
  dnnl_graph(const dnnl_graph&) = delete;
  dnnl_graph& operator=(const dnnl_graph&) = delete;

  // Runs on `data` (CV_32F, N-D, continuous). Returns the outputs in plain
  // layout (CV_32F, shapes as Caffe's), valid until the next run. Throws
  // std::runtime_error naming the layer when the input does not fit it.
  const std::vector<cv::Mat>& run(const cv::Mat& data);

  // Multiply-accumulates of the last run's convolutions and inner products.
  double last_macs() const;

  // Input shapes whose plans are kept, the least recently run let go first.
  // A plan holds primitives only (its activations are the shared pool's,
  // its weights the graph's): a folder of images cut into 3 x 3 tiles
  // gives a couple of dozen shapes (tile sizes differ by a pixel or two
  // after scaling), all of which stay.
  static constexpr std::size_t KEPT_SHAPES = 32;
  // Plans held now.
  std::size_t kept_plans() const { return plans_.size(); }

 private:
  struct plan;
  plan& plan_for(const std::vector<int>& shape);
  // Points the plan's memory objects at the pool's slots, unless they
  // already are.
  void bind(plan& p);
  // Layer `index`'s weights in layout `md`: from the layer's own weights,
  // or in bf16 from the first layout made (the layer's single-precision
  // weights are let go once they are held in bfloat16).
  dnnl::memory weights_for(std::size_t index, const dnnl::memory::desc& md);

  dnnl::engine engine_;
  dnnl::stream stream_;
  std::vector<dnnl_layer> layers_;  // with folded followers removed
  std::vector<bool> fused_relu_;    // per layer: ReLU folded into it
  std::vector<float> fused_slope_;
  // Per layer: the weights' input channels per group (convolution) or
  // values per row (inner product), known when the weights are let go.
  std::vector<int> weight_inputs_;
  std::string input_;
  std::vector<std::string> outputs_;
  dnnl::memory::data_type compute_;  // of convolutions and inner products
  std::list<std::pair<std::vector<int>, std::unique_ptr<plan>>> plans_;  // most recent first
  // The values' memory, shared by the plans (one runs at a time): slot k
  // holds buffer k of every plan, as large as the largest of them. A slot
  // that grows moves; `pool_moves_` counts the moves, so that a plan knows
  // when to point its memory objects at the slots again.
  struct pool_slot;
  std::vector<pool_slot> pool_;
  std::size_t pool_moves_ = 0;
  // Weights per layer in the layouts asked for so far.
  std::map<std::size_t, std::vector<dnnl::memory>> weights_;
  std::vector<cv::Mat> results_;
  plan* last_ = nullptr;
};

// Folds BatchNorm and Scale layers that follow a convolution in place into
// its weights and bias (in `layers`, which loses them); exposed for tests.
void fold_scale_shift(std::vector<dnnl_layer>& layers);

}  // namespace odp::onednn
