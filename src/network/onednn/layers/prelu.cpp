// PReLU: x > 0 ? x : a x, with a per channel (or one for all,
// channel_shared), the prelu primitive with the slopes broadcast over the
// other axes; on the regions' rows, the same over each row's channels
// (axis 1).
#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;

// Takes the slopes from the loaded layer's first blob. Their count can be checked here only for a
// shared slope, which must be one value; the match with the channels waits for the input's shape
// in build_prelu or prelu_step::run.
void parse_prelu(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>& loaded, parsed_layer& l) {
  const layer_params p(d);
  const bool shared = p.flag("prelu_param.channel_shared", false);
  const cv::Mat slopes = loaded_blob(loaded, 0);
  if (slopes.empty() || (shared && slopes.total() != 1))
    throw refused{refusal::weights, fmt::format("its slopes ({}) do not fit", blob_shape_text(slopes))};
  // One row of values in memory of its own: the clone is continuous and does not depend on the
  // OpenCV layer's blob.
  l.scale = slopes.reshape(1, 1).clone();
  p.only("prelu_param.", {"channel_shared", "filler"});
}

void build_prelu(step_builder& b) {
  const parsed_layer& l = b.layer();
  const memory::desc& md = b.input_desc();
  const memory::dims dims = md.dims();
  const auto slopes = static_cast<memory::dim>(l.scale.total());
  if (dims.size() < 2 || (slopes != 1 && dims[1] != slopes))
    throw b.fail(fmt::format("{} slopes for its channels", slopes));
  // One slope per channel and 1 on the other axes makes oneDNN broadcast: 64 slopes on a 4-axis
  // input give 1 x 64 x 1 x 1, and a shared slope gives 1 on each axis.
  memory::dims wd(dims.size(), 1);
  wd[1] = slopes;
  const memory::desc w_md = plain(wd);
  const dnnl::prelu_forward::primitive_desc pd(dnnl::prelu_forward::desc(dnnl::prop_kind::forward_inference, md, w_md),
                                               b.engine());
  memory src = b.input();
  memory dst = b.make(pd.dst_desc());
  // This memory wraps l.scale without copying, so the parsed layer's slopes must outlive the
  // primitive's runs. The const_cast only satisfies the constructor; weights are an input and are
  // not written.
  memory w(w_md, b.engine(), const_cast<float*>(l.scale.ptr<float>()));
  b.add(dnnl::prelu_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst}});
}

namespace {

// PReLU on the regions' rows as a plain loop, with the slope count checked on each run.
class prelu_step : public row_step {
 public:
  explicit prelu_step(cv::Mat slopes) : slopes_(std::move(slopes)) {}
  cv::Mat run(const std::vector<cv::Mat>& in, double&) override {
    const cv::Mat src = in.at(0).isContinuous() ? in[0] : in[0].clone();
    const std::size_t n = static_cast<std::size_t>(slopes_.total());
    const std::size_t channels = src.dims >= 2 ? static_cast<std::size_t>(src.size[1]) : 0;
    if (n != 1 && channels != n)
      throw std::runtime_error(fmt::format("PReLU: {} slopes for rows of {} channels", n, channels));
    // The output is a header on storage_, so the next run overwrites it.
    cv::Mat out(src.dims, src.size.p, CV_32F, kept_storage(storage_, src.total()));
    const std::size_t rows = src.dims >= 1 ? static_cast<std::size_t>(src.size[0]) : 0;
    // Values per channel of one region: rows of 300 x 256 x 7 x 7 give 49, and 300 x 4096 gives 1.
    // Without rows it is 0, which avoids dividing by zero.
    const std::size_t inner = rows * channels == 0 ? 0 : src.total() / (rows * channels);
    const float* x = src.ptr<float>();
    float* y = out.ptr<float>();
    const float* a = slopes_.ptr<float>();
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < channels; ++c) {
        const float slope = a[n == 1 ? 0 : c];
        const std::size_t at = (r * channels + c) * inner;
        for (std::size_t i = at; i < at + inner; ++i) y[i] = x[i] > 0 ? x[i] : slope * x[i];
      }
    return out;
  }

 private:
  cv::Mat slopes_, storage_;
};

}  // namespace

// The step's Mat shares the slopes' values with l.scale by reference count, so it keeps them alive
// itself.
std::unique_ptr<row_step> prelu_rows(parsed_layer& l, const row_setup&) { return std::make_unique<prelu_step>(l.scale); }

}  // namespace odp::onednn
