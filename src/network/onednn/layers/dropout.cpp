// Dropout at test time: Caffe passes the values through, or, trained
// without scale_train, scales them by 1 - dropout_ratio (the eltwise
// linear primitive in a sequence, a product on the regions' rows).
#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;

void parse_dropout(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer& l) {
  const layer_params p(d);
  const std::string c = "dropout_param.";
  const double ratio = p.number(c + "dropout_ratio", 0.5);
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(ratio >= 0 && ratio < 1)) throw refused{refusal::parameter, "dropout_ratio outside [0, 1)"};
  l.test_scale = p.flag(c + "scale_train", true) ? 1.f : static_cast<float>(1 - ratio);
  p.only(c, {"dropout_ratio", "scale_train"});
}

void build_dropout(step_builder& b) {
  const float scale = b.layer().test_scale;
  if (scale == 1.f) {
    b.alias(0, b.input_desc());
    return;
  }
  const dnnl::eltwise_forward::primitive_desc pd(
      dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::eltwise_linear,
                                  b.input_desc(), scale, 0.f),
      b.engine());
  memory src = b.input();
  memory dst = b.make(pd.dst_desc());
  b.add(dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
}

namespace {

class dropout_step : public row_step {
 public:
  explicit dropout_step(float scale) : scale_(scale) {}
  cv::Mat run(const std::vector<cv::Mat>& in, double&) override {
    // The returned Mat shares the input's values; nothing is copied.
    if (scale_ == 1.f) return in.at(0);
    cv::Mat out(in[0].dims, in[0].size.p, CV_32F, kept_storage(storage_, in[0].total()));
    // out already has the right size and type, so convertTo writes into the storage given to it
    // and does not allocate.
    in[0].convertTo(out, CV_32F, scale_);
    return out;
  }

 private:
  float scale_;
  cv::Mat storage_;
};

}  // namespace

std::unique_ptr<row_step> dropout_rows(parsed_layer& l, const row_setup&) {
  return std::make_unique<dropout_step>(l.test_scale);
}

}  // namespace odp::onednn
