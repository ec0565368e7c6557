// PReLU: x > 0 ? x : a x, with a per channel (or one for all,
// channel_shared), the prelu primitive with the slopes broadcast over the
// other axes.
#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;

void parse_prelu(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>& loaded, layer_spec& l) {
  const layer_params p(d);
  const bool shared = p.flag("prelu_param.channel_shared", false);
  const cv::Mat slopes = loaded_blob(loaded, 0);
  if (slopes.empty() || (shared && slopes.total() != 1))
    throw refused{refusal::weights, fmt::format("its slopes ({}) do not fit", blob_shape_text(slopes))};
  l.scale = slopes.reshape(1, 1).clone();
  p.only("prelu_param.", {"channel_shared", "filler"});
}

void build_prelu(step_builder& b) {
  const layer_spec& l = b.layer();
  const memory::desc& md = b.input_desc();
  const memory::dims dims = md.dims();
  const auto slopes = static_cast<memory::dim>(l.scale.total());
  if (dims.size() < 2 || (slopes != 1 && dims[1] != slopes))
    throw b.fail(fmt::format("{} slopes for its channels", slopes));
  memory::dims wd(dims.size(), 1);
  wd[1] = slopes;
  const memory::desc w_md = plain(wd);
  const dnnl::prelu_forward::primitive_desc pd(dnnl::prelu_forward::desc(dnnl::prop_kind::forward_inference, md, w_md),
                                               b.engine());
  memory src = b.input();
  memory dst = b.make(pd.dst_desc());
  memory w(w_md, b.engine(), const_cast<float*>(l.scale.ptr<float>()));
  b.add(dnnl::prelu_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst}});
}

}  // namespace odp::onednn
