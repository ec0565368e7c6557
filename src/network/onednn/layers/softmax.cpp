// Softmax along one axis: the softmax primitive in a sequence (the axis
// innermost); on the regions' rows over axis 1 of each region by its own
// loop. oneDNN's softmax rounds otherwise than std::exp and the division
// (in the last bit of some probabilities), so the rows keep the loop that
// gives the scores the detector has always written.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;
using tag = memory::format_tag;
using dt = memory::data_type;

void parse_softmax(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer& l) {
  const layer_params p(d);
  l.axis = p.whole("softmax_param.axis", 1);
  p.only("softmax_param.", {"axis", "engine"});
}

void build_softmax(step_builder& b) {
  const memory::dims src_dims = b.input_dims();
  const int axis = b.layer().axis < 0 ? b.layer().axis + static_cast<int>(src_dims.size()) : b.layer().axis;
  if (axis < 0 || axis >= static_cast<int>(src_dims.size())) throw b.fail("axis out of range");
  // oneDNN's fast softmax wants the axis innermost: channels last for the
  // channels of four axes.
  const memory::desc md =
      (src_dims.size() == 4 && axis == 1) ? memory::desc(src_dims, dt::f32, tag::acdb) : plain(src_dims);
  memory src = b.in_layout(0, md);
  const dnnl::softmax_forward::primitive_desc pd(
      dnnl::softmax_forward::desc(dnnl::prop_kind::forward_inference, md, axis), b.engine());
  memory dst = b.make(md);
  b.add(dnnl::softmax_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
}

namespace {

// Over axis 1 of each region: max, exp of the differences, their sum.
class softmax_step : public row_step {
 public:
  explicit softmax_step(const parsed_layer& l) : name_(l.name), axis_(l.axis) {}
  cv::Mat run(const std::vector<cv::Mat>& in_, double&) override {
    const cv::Mat& in = in_.at(0);
    const int axis = axis_ < 0 ? axis_ + in.dims : axis_;
    if (axis != 1 || in.dims < 2)
      throw std::runtime_error(fmt::format("layer '{}' (Softmax): only axis 1 on the regions", name_));
    cv::Mat out(in.dims, in.size.p, CV_32F, kept_storage(storage_, in.total()));
    in.copyTo(out);
    const std::size_t outer = static_cast<std::size_t>(in.size[0]), ch = static_cast<std::size_t>(in.size[1]);
    const std::size_t inner = outer * ch == 0 ? 0 : in.total() / (outer * ch);
    float* v = out.ptr<float>();
    for (std::size_t o = 0; o < outer; ++o)
      for (std::size_t i = 0; i < inner; ++i) {
        float* base = v + o * ch * inner + i;
        float mx = base[0];
        for (std::size_t c = 1; c < ch; ++c) mx = std::max(mx, base[c * inner]);
        float sum = 0;
        for (std::size_t c = 0; c < ch; ++c) sum += base[c * inner] = std::exp(base[c * inner] - mx);
        for (std::size_t c = 0; c < ch; ++c) base[c * inner] /= sum;
      }
    return out;
  }

 private:
  std::string name_;
  int axis_;
  cv::Mat storage_;
};

}  // namespace

std::unique_ptr<row_step> softmax_rows(parsed_layer& l, const row_setup&) { return std::make_unique<softmax_step>(l); }

}  // namespace odp::onednn
