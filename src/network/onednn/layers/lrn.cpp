// LRN across channels or within each channel: the LRN primitive.
#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

// Fills l.lrn from the layer's text alone; the loaded OpenCV layer is not used, as LRN has no
// weights. A missing field takes the default given beside its key.
void parse_lrn(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer& l) {
  const layer_params p(d);
  const std::string c = "lrn_param.";
  const std::string region = p.text(c + "norm_region", "ACROSS_CHANNELS");
  if (region != "ACROSS_CHANNELS" && region != "WITHIN_CHANNEL")
    throw refused{refusal::parameter, fmt::format("norm_region {}", region)};
  l.lrn.within_channel = region == "WITHIN_CHANNEL";
  l.lrn.size = p.whole(c + "local_size", 5);
  l.lrn.alpha = static_cast<float>(p.number(c + "alpha", 1));
  l.lrn.beta = static_cast<float>(p.number(c + "beta", 0.75));
  l.lrn.k = static_cast<float>(p.number(c + "k", 1));
  // An odd size centres the window on its value: 5 reaches two neighbours to each side. The test
  // for size <= 0 also covers negative odd numbers, which the remainder test alone would let
  // through.
  if (l.lrn.size <= 0 || l.lrn.size % 2 == 0) throw refused{refusal::parameter, "local_size is not odd"};
  // Caffe's within-channel scale is 1 + alpha / size^2 x the sum of
  // squares over the size x size window: k takes no part.
  if (l.lrn.within_channel) l.lrn.k = 1;
  // 'engine' is accepted here without being read, so naming one does not refuse the layer.
  p.only(c, {"local_size", "alpha", "beta", "k", "norm_region", "engine"});
}

void build_lrn(step_builder& b) {
  const parsed_layer& l = b.layer();
  if (b.input_dims().size() != 4) throw b.fail("not 4 axes");
  // The primitive descriptor comes first because both memories below are made from the layouts it
  // reports. Inference needs no workspace, so source and destination are the only arguments.
  const dnnl::lrn_forward::primitive_desc pd(
      dnnl::lrn_forward::desc(dnnl::prop_kind::forward_inference,
                              l.lrn.within_channel ? dnnl::algorithm::lrn_within_channel
                                                   : dnnl::algorithm::lrn_across_channels,
                              b.input_desc(), l.lrn.size, l.lrn.alpha, l.lrn.beta, l.lrn.k),
      b.engine());
  dnnl::memory src = b.in_layout(0, pd.src_desc());
  dnnl::memory dst = b.make(pd.dst_desc());
  b.add(dnnl::lrn_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
}

}  // namespace odp::onednn
