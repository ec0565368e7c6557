// ReLU (with Caffe's negative_slope): the eltwise primitive, in the
// sequences and on the regions' rows alike, or the post-op of the
// convolution or inner product before it (fold_relus).
#include <omp.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;

void parse_relu(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer& l) {
  const layer_params p(d);
  l.negative_slope = static_cast<float>(p.number("relu_param.negative_slope", 0));
  p.only("relu_param.", {"negative_slope", "engine"});
}

namespace {

// The one place that describes the ReLU, shared by build_relu and relu_step, so both compute the
// same function. The slope is eltwise's alpha, and 0 gives the plain ReLU.
dnnl::eltwise_forward::primitive_desc relu_desc(const memory::desc& md, float slope, const dnnl::engine& engine) {
  return dnnl::eltwise_forward::primitive_desc(
      dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::eltwise_relu, md, slope, 0.f),
      engine);
}

class relu_step : public row_step {
 public:
  relu_step(float slope, const row_setup& s) : slope_(slope), engine_(s.engine), stream_(s.stream) {}
  cv::Mat run(const std::vector<cv::Mat>& in, double&) override {
    const cv::Mat src = in.at(0).isContinuous() ? in[0] : in[0].clone();
    cv::Mat out(src.dims, src.size.p, CV_32F, kept_storage(storage_, src.total()));
    // Without regions there is nothing to run, so the empty output returns before any oneDNN
    // object is made.
    if (src.total() == 0) return out;
    // ReLU treats each value alone, so the input is described as one flat axis whatever its shape:
    // 300 x 4096 becomes 1228800 values. It is built on each run because the number of rows
    // changes.
    const memory::desc md({static_cast<memory::dim>(src.total())}, memory::data_type::f32, memory::format_tag::a);
    const auto pd = relu_desc(md, slope_, engine_);
    memory from(md, engine_, const_cast<float*>(src.ptr<float>())), to(md, engine_, out.ptr<float>());
    dnnl::eltwise_forward(pd).execute(stream_, {{DNNL_ARG_SRC, from}, {DNNL_ARG_DST, to}});
    // The stream may run asynchronously. Waiting keeps src, which can be a local clone, alive
    // until it has been read, and finishes out before the caller sees it.
    stream_.wait();
    return out;
  }

 private:
  float slope_;
  // Held by reference: the engine and stream of the row_setup must outlive the step.
  const dnnl::engine& engine_;
  dnnl::stream& stream_;
  cv::Mat storage_;
};

}  // namespace

void build_relu(step_builder& b) {
  const auto pd = relu_desc(b.input_desc(), b.layer().negative_slope, b.engine());
  memory src = b.input();
  memory dst = b.make(pd.dst_desc());
  b.add(dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
}

std::unique_ptr<row_step> relu_rows(parsed_layer& l, const row_setup& s) {
  return std::make_unique<relu_step>(l.negative_slope, s);
}

// Removes each ReLU that directly follows a layer of a kind in `into` and records its slope in
// that layer. A layer that already has relu_after set is skipped, so it takes at most one.
void fold_relus(std::vector<parsed_layer>& layers, const std::vector<layer_kind>& into) {
  for (std::size_t i = 0; i < layers.size(); ++i) {
    parsed_layer& l = layers[i];
    if (std::find(into.begin(), into.end(), l.kind) == into.end() || l.relu_after) continue;
    const std::size_t j = next_reader(layers, i, l.tops[0]);
    // Only an in-place ReLU is folded. If its top had another name, erasing it would leave the
    // layers that read that name without a producer. A j of layers.size() or more means that no
    // reader was found.
    if (j < layers.size() && layers[j].kind == layer_kind::relu && layers[j].bottoms.size() == 1 &&
        layers[j].tops[0] == l.tops[0]) {
      l.relu_after = true;
      l.relu_slope = layers[j].negative_slope;
      // The erase moves the later layers down, so l and j must not be used after it; the loop
      // reads the size anew.
      layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
}

void fold_relus_into_convolutions(std::vector<parsed_layer>& layers) { fold_relus(layers, {layer_kind::convolution}); }

}  // namespace odp::onednn
