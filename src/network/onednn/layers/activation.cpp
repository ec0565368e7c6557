// The element-wise activations Caffe has beside ReLU, each one eltwise
// primitive (Power two when it both scales or shifts and raises):
//   Power    (shift + scale x)^power
//   ELU      x > 0 ? x : alpha (exp(x) - 1)
//   Sigmoid  1 / (1 + exp(-x))
//   TanH     tanh(x)
// On the regions' rows the same primitives run over the values as one
// vector.
#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;

void parse_power(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer& l) {
  const layer_params p(d);
  const std::string c = "power_param.";
  // The defaults 1, 1 and 0 describe the identity, for which no primitive is made.
  l.power.power = static_cast<float>(p.number(c + "power", 1));
  l.power.scale = static_cast<float>(p.number(c + "scale", 1));
  l.power.shift = static_cast<float>(p.number(c + "shift", 0));
  p.only(c, {"power", "scale", "shift"});
}

void parse_elu(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer& l) {
  const layer_params p(d);
  // ELU's alpha is kept in power.scale; activation_ops and build_activation read it from there.
  l.power.scale = static_cast<float>(p.number("elu_param.alpha", 1));
  p.only("elu_param.", {"alpha"});
}

void parse_no_params(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&) {
  const layer_params p(d);
  // Caffe's sigmoid_param and tanh_param choose an engine only.
  p.only(d.type == "Sigmoid" ? "sigmoid_param." : d.type == "TanH" ? "tanh_param." : "-", {"engine"});
}

namespace {

void add_eltwise(step_builder& b, dnnl::algorithm alg, float alpha, float beta) {
  const dnnl::eltwise_forward::primitive_desc pd(
      dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, alg, b.input_desc(), alpha, beta), b.engine());
  memory src = b.input();
  // The output takes the descriptor the primitive reports, so the activation works in the layout
  // its input arrives in.
  memory dst = b.make(pd.dst_desc());
  b.add(dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
}

}  // namespace

namespace {

// What alpha and beta mean depends on the algorithm: linear gives alpha x + beta, pow gives alpha
// x^beta, ELU uses alpha alone, and logistic and tanh use neither.
struct eltwise_op_params {
  dnnl::algorithm alg;
  float alpha, beta;
};

// The kind's primitives, in order; none for a Power that changes nothing.
std::vector<eltwise_op_params> activation_ops(const parsed_layer& l) {
  switch (l.kind) {
    case layer_kind::power: {
      const power_params& k = l.power;
      std::vector<eltwise_op_params> ops;
      // The linear part has to come before the power. With scale 3, shift 1 and power 2, an input
      // of 2 becomes 7 and then 49; a part that would change nothing is left out.
      if (k.scale != 1.f || k.shift != 0.f) ops.push_back({dnnl::algorithm::eltwise_linear, k.scale, k.shift});
      if (k.power != 1.f) ops.push_back({dnnl::algorithm::eltwise_pow, 1.f, k.power});
      return ops;
    }
    case layer_kind::elu:
      return {{dnnl::algorithm::eltwise_elu, l.power.scale, 0.f}};
    case layer_kind::sigmoid:
      return {{dnnl::algorithm::eltwise_logistic, 0.f, 0.f}};
    case layer_kind::tanh:
      return {{dnnl::algorithm::eltwise_tanh, 0.f, 0.f}};
    default:
      throw std::logic_error(fmt::format("layer '{}' ({}) is no activation", l.name, l.type));
  }
}

// Holds references to the engine and stream of its row_setup, which must outlive the step.
class activation_step : public row_step {
 public:
  activation_step(std::vector<eltwise_op_params> ops, const row_setup& s)
      : ops_(std::move(ops)), engine_(s.engine), stream_(s.stream) {}
  cv::Mat run(const std::vector<cv::Mat>& in, double&) override {
    // Returns a header on the input's own data, so no values are copied and the result shares the
    // input's lifetime.
    if (ops_.empty()) return in.at(0);
    // The values are handed over as one flat vector, which needs them without gaps between rows; a
    // matrix with gaps is copied first.
    const cv::Mat src = in.at(0).isContinuous() ? in[0] : in[0].clone();
    // The header does not own its memory: the values live in storage_, so a later run may
    // overwrite them and the step must outlive their use.
    cv::Mat out(src.dims, src.size.p, CV_32F, kept_storage(storage_, src.total()));
    // With no regions the result keeps its shape with no rows, and no primitive is made for a
    // length of zero.
    if (src.total() == 0) return out;
    const memory::desc md({static_cast<memory::dim>(src.total())}, memory::data_type::f32, memory::format_tag::a);
    memory from(md, engine_, const_cast<float*>(src.ptr<float>())), to(md, engine_, out.ptr<float>());
    for (std::size_t k = 0; k < ops_.size(); ++k) {
      // Made anew in each run, because the vector's length follows the number of rows that came
      // in.
      const dnnl::eltwise_forward::primitive_desc pd(
          dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, ops_[k].alg, md, ops_[k].alpha,
                                      ops_[k].beta),
          engine_);
      // The first operation reads the input and writes the output; a second works on the output in
      // place. The input is therefore never written, which is what makes the const_cast above
      // acceptable.
      dnnl::eltwise_forward(pd).execute(stream_, {{DNNL_ARG_SRC, k == 0 ? from : to}, {DNNL_ARG_DST, to}});
    }
    // `src` may be a local copy that is freed on return, so the primitives must have finished by
    // then.
    stream_.wait();
    return out;
  }

 private:
  std::vector<eltwise_op_params> ops_;
  const dnnl::engine& engine_;
  dnnl::stream& stream_;
  cv::Mat storage_;
};

}  // namespace

std::unique_ptr<row_step> activation_rows(parsed_layer& l, const row_setup& s) {
  return std::make_unique<activation_step>(activation_ops(l), s);
}

// The counterpart of activation_rows for a step_builder: the same algorithms and parameters as
// activation_ops, so a change to one must be made in the other.
void build_activation(step_builder& b) {
  const parsed_layer& l = b.layer();
  switch (l.kind) {
    case layer_kind::power: {
      const power_params& k = l.power;
      const bool linear = k.scale != 1.f || k.shift != 0.f, raise = k.power != 1.f;
      if (!linear && !raise) {
        // Nothing to compute, so the top becomes another name for the input and takes no memory.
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
        // After a linear step the values to raise are already in dst; without one they are still
        // in src.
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
