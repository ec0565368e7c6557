// Split: each top is the bottom's values (a view of them; no step).
#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

void parse_split(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, layer_spec&) {
  layer_params(d).only("split_param.", {});
}

void build_split(step_builder& b) {
  for (std::size_t t = 0; t < b.layer().tops.size(); ++t) b.alias_top(t, 0, b.input_desc());
}

}  // namespace odp::onednn
