// The element-wise activations Caffe has beside ReLU, each one eltwise
// primitive (Power two when it both scales or shifts and raises):
//   Power    (shift + scale x)^power
//   ELU      x > 0 ? x : alpha (exp(x) - 1)
//   Sigmoid  1 / (1 + exp(-x))
//   TanH     tanh(x)
#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;

void parse_power(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, layer_spec& l) {
  const layer_params p(d);
  const std::string c = "power_param.";
  l.power.power = static_cast<float>(p.number(c + "power", 1));
  l.power.scale = static_cast<float>(p.number(c + "scale", 1));
  l.power.shift = static_cast<float>(p.number(c + "shift", 0));
  p.only(c, {"power", "scale", "shift"});
}

void parse_elu(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, layer_spec& l) {
  const layer_params p(d);
  l.power.scale = static_cast<float>(p.number("elu_param.alpha", 1));
  p.only("elu_param.", {"alpha"});
}

void parse_no_params(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, layer_spec&) {
  const layer_params p(d);
  // Caffe's sigmoid_param and tanh_param choose an engine only.
  p.only(d.type == "Sigmoid" ? "sigmoid_param." : d.type == "TanH" ? "tanh_param." : "-", {"engine"});
}

namespace {

void add_eltwise(step_builder& b, dnnl::algorithm alg, float alpha, float beta) {
  const dnnl::eltwise_forward::primitive_desc pd(
      dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, alg, b.input_desc(), alpha, beta), b.engine());
  memory src = b.input();
  memory dst = b.make(pd.dst_desc());
  b.add(dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
}

}  // namespace

void build_activation(step_builder& b) {
  const layer_spec& l = b.layer();
  switch (l.kind) {
    case layer_kind::power: {
      const power_params& k = l.power;
      const bool linear = k.scale != 1.f || k.shift != 0.f, raise = k.power != 1.f;
      if (!linear && !raise) {
        b.alias(0, b.input_desc());
        return;
      }
      // The first writes the output, a second works on it in place.
      const memory::desc& md = b.input_desc();
      memory src = b.input();
      memory dst = b.make(md);
      if (linear) {
        const dnnl::eltwise_forward::primitive_desc pd(
            dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::eltwise_linear, md,
                                        k.scale, k.shift),
            b.engine());
        b.add(dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
      }
      if (raise) {
        const dnnl::eltwise_forward::primitive_desc pd(
            dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::eltwise_pow, md, 1.f,
                                        k.power),
            b.engine());
        b.add(dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, linear ? dst : src}, {DNNL_ARG_DST, dst}});
      }
      return;
    }
    case layer_kind::elu:
      add_eltwise(b, dnnl::algorithm::eltwise_elu, l.power.scale, 0.f);
      return;
    case layer_kind::sigmoid:
      add_eltwise(b, dnnl::algorithm::eltwise_logistic, 0.f, 0.f);
      return;
    case layer_kind::tanh:
      add_eltwise(b, dnnl::algorithm::eltwise_tanh, 0.f, 0.f);
      return;
    default:
      throw std::logic_error(fmt::format("layer '{}' ({}) is no activation", l.name, l.type));
  }
}

}  // namespace odp::onednn
