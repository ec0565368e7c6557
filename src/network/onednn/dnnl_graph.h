#pragma once
// A graph of layers on one image (or on a batch of pooled regions), run as
// oneDNN primitives: convolutions (BatchNorm, Scale, a residual Eltwise SUM
// and ReLU that follow them folded in), pooling, LRN,
// ReLU, softmax, concat, eltwise, BatchNorm/Scale, inner product,
// flatten/reshape, dropout. Activations stay in the layouts oneDNN prefers;
// the blobs asked for come back in plain layout. Primitives and activation
// memory are made once per input shape and OpenMP thread count (a
// primitive runs on the threads it was made for; the most recent
// KEPT_SHAPES plans are kept); weights are reordered once per layout and kept. In bf16 the
// convolutions and inner products take bfloat16 weights and inputs and
// write bfloat16 (accumulating in single precision); the layers after them
// run on what they are given, softmax on single precision, and the blobs
// asked for come back in single precision.
#include <list>
#include <map>
#include <memory>
#include <set>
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
  // `outputs` the blobs it returns; those of them in `channels_last` that
  // have four axes come back as N x H x W x C. Throws std::runtime_error
  // naming a layer whose bottom no earlier layer makes.
  dnnl_graph(std::vector<dnnl_layer> layers, std::string input, std::vector<std::string> outputs,
             network_precision precision = network_precision::fp32, std::set<std::string> channels_last = {});
  // The same on several inputs (fed to run() in this order), keeping the
  // plans of the last `kept_shapes` input shapes and thread counts (the
  // constructor above keeps KEPT_SHAPES).
  dnnl_graph(std::vector<dnnl_layer> layers, std::vector<std::string> inputs, std::vector<std::string> outputs,
             std::size_t kept_shapes, network_precision precision = network_precision::fp32,
             std::set<std::string> channels_last = {});
  ~dnnl_graph();
  dnnl_graph(const dnnl_graph&) = delete;
  dnnl_graph& operator=(const dnnl_graph&) = delete;

  // Runs on `data` (CV_32F, N-D, continuous) with the calling thread's
  // OpenMP thread count (omp_get_max_threads). Returns the outputs in plain
  // layout (CV_32F, shapes as Caffe's) or channels-last as asked for, valid
  // until the next run. Throws
  // std::runtime_error naming the layer when the input does not fit it.
  const std::vector<cv::Mat>& run(const cv::Mat& data);
  const std::vector<cv::Mat>& run(const std::vector<cv::Mat>& inputs);

  // The outputs' shapes for inputs of these shapes (making the plan for
  // them when there is none). Throws as run() does.
  const std::vector<std::vector<int>>& output_shapes(const std::vector<std::vector<int>>& input_shapes);

  // Multiply-accumulates of the last run's convolutions and inner products.
  double last_macs() const;

  // Input shapes (with thread counts) whose plans the one-input graph keeps,
  // the least recently run let go first.
  // A plan holds primitives only (its activations are the shared pool's,
  // its weights the graph's): a folder of images cut into 3 x 3 tiles
  // gives a couple of dozen shapes (tile sizes differ by a pixel or two
  // after scaling), all of which stay.
  static constexpr std::size_t KEPT_SHAPES = 32;
  // Plans held now.
  std::size_t kept_plans() const { return plans_.size(); }

 private:
  struct plan;
  // The plan for inputs of these shapes on `threads` OpenMP threads.
  plan& plan_for(const std::vector<std::vector<int>>& shapes, int threads);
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
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
  std::size_t kept_shapes_ = KEPT_SHAPES;
  std::set<std::string> channels_last_;
  dnnl::memory::data_type compute_;  // of convolutions and inner products
  // Keyed by the input shapes followed by { thread count }; most recent first.
  std::list<std::pair<std::vector<std::vector<int>>, std::unique_ptr<plan>>> plans_;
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

// Folds an Eltwise SUM (coefficients 1) of a convolution's output, which
// nothing else reads, and a value made before the convolution into the
// convolution (in `layers`, which loses the sum): the convolution takes
// that value as its second bottom, adds its result to it (a sum post-op)
// and makes the sum's top, so that a ReLU in place after the sum becomes
// its post-op too.
void fuse_residual_sums(std::vector<dnnl_layer>& layers);

}  // namespace odp::onednn
