// Further executors of one oneDNN network, sharing its weights.
#include <typeinfo>

#include "network/onednn/dnnl_net.h"
#include "network/onednn/region_pooling_step.h"
#include "network/regions/proposal_layer.h"

namespace odp::onednn {

std::unique_ptr<dnnl_net> dnnl_net::executor() const {
  // An int8 network's layers are made from its ranges (use_int8), which
  // its executors would not hold: each int8 worker has a network of its own.
  if (precision_ == network_precision::int8) return nullptr;
  // The proposal step keeps the real row count of its last pass: each
  // executor has its own (a copy of the parameters and anchors).
  if (!proposal_) return nullptr;
  const cv::dnn::Layer& step = *proposal_;
  if (typeid(step) != typeid(proposal_layer)) return nullptr;
  for (const parsed_layer& l : head_layers_)
    if (l.kind == layer_kind::roi_pooling && !pools_regions_itself(l)) return nullptr;
  std::unique_ptr<dnnl_net> e(new dnnl_net(trunk_->sibling(), precision_));
  e->engine_ = engine_;
  e->stream_ = dnnl::stream(e->engine_);
  e->trunk_outputs_ = trunk_outputs_;
  e->proposal_ = cv::makePtr<proposal_layer>(static_cast<const proposal_layer&>(*proposal_));
  e->proposal_inputs_ = proposal_inputs_;
  e->pooled_features_ = pooled_features_;
  e->channels_last_ = channels_last_;
  if (pooled_heads_) {
    e->pooled_heads_ = pooled_heads_->sibling();
    return e;
  }
  e->head_weights_ = head_weights_;
  // The steps made again from the same layers: the weights they make come
  // from the shared store, the rest (primitives, outputs) are their own.
  if (e->make_steps(head_layers_, head_trunk_blobs_)) return nullptr;
  return e;
}

std::size_t dnnl_net::activation_bytes() const {
  return trunk_->activation_bytes() + (pooled_heads_ ? pooled_heads_->activation_bytes() : 0);
}

std::size_t dnnl_net::activation_bytes_for(int height, int width) {
  trunk_->output_shapes({{1, 3, height, width}});
  return activation_bytes();
}

}  // namespace odp::onednn
