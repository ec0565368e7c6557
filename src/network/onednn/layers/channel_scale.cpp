// BatchNorm (from its stored statistics) and Scale (one factor per
// channel): a product and a sum with the per-channel factors, or folded
// into the weights and bias of the convolution they follow in place
// (fold_scale_shift).
#include <cmath>

#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;

void parse_batch_norm(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>& loaded, parsed_layer& l) {
  // From the stored statistics, as Caffe applies them (OpenCV's own
  // factors may already hold a Scale it fused in).
  const layer_params p(d);
  const float eps = static_cast<float>(p.number("batch_norm_param.eps", 1e-5));
  const cv::Mat mean = loaded_blob(loaded, 0), var = loaded_blob(loaded, 1), factor = loaded_blob(loaded, 2);
  if (mean.empty() || var.total() != mean.total() || factor.total() != 1)
    throw refused{refusal::weights, "its statistics are not mean, variance and one factor"};
  // The stored mean and variance are sums to be divided by the factor; a factor of 0 makes both
  // count as zero instead of dividing by it.
  const float f = factor.at<float>(0) == 0 ? 0.f : 1.f / factor.at<float>(0);
  l.scale.create(1, static_cast<int>(mean.total()), CV_32F);
  l.shift.create(1, static_cast<int>(mean.total()), CV_32F);
  for (int c = 0; c < l.scale.cols; ++c) {
    // Rewrites (x - mean) / sqrt(var + eps) as s x + t. Stored mean 6, variance 12 and factor 3
    // give, leaving eps aside, s = 0.5 and t = -1, so x = 4 becomes 1. eps keeps the root above
    // zero for a channel of no variance.
    const float s = 1.f / std::sqrt(var.ptr<float>()[c] * f + eps);
    l.scale.at<float>(c) = s;
    l.shift.at<float>(c) = -mean.ptr<float>()[c] * f * s;
  }
  p.only("batch_norm_param.", {"use_global_stats", "eps", "moving_average_fraction"});
}

void parse_scale(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>& loaded, parsed_layer& l) {
  const layer_params p(d);
  // With a second bottom the factors would be computed at run time, not stored as weights.
  if (p.whole("scale_param.axis", 1) != 1 || p.whole("scale_param.num_axes", 1) != 1 || d.bottoms.size() != 1)
    throw refused{refusal::parameter, "scales other than one per channel"};
  const cv::Mat gamma = loaded_blob(loaded, 0), beta = loaded_blob(loaded, 1);
  if (gamma.empty() || (!beta.empty() && beta.total() != gamma.total()))
    throw refused{refusal::weights, "its factors do not fit"};
  l.scale = gamma.reshape(1, 1).clone();
  // A missing bias becomes a row of zeros, so the code that uses the layer can add the shift
  // without asking.
  l.shift = beta.empty() ? cv::Mat::zeros(1, l.scale.cols, CV_32F) : beta.reshape(1, 1).clone();
  p.only("scale_param.", {"axis", "num_axes", "bias_term", "filler", "bias_filler"});
}

void build_channel_scale(step_builder& b) {
  const parsed_layer& l = b.layer();
  const memory::desc src_md = b.input_desc();
  const memory::dims src_dims = src_md.dims();
  if (src_dims.size() < 2 || src_dims[1] != static_cast<memory::dim>(l.scale.total()))
    throw b.fail(fmt::format("{} factors for its channels", l.scale.total()));
  // One factor per channel, in shape 1 x C x 1 x 1 for a four-dimensional input, which oneDNN
  // broadcasts over the other axes.
  memory::dims fd(src_dims.size(), 1);
  fd[1] = src_dims[1];
  const memory::desc f_md = plain(fd);
  const dnnl::binary::primitive_desc mul(dnnl::binary::desc(dnnl::algorithm::binary_mul, src_md, f_md, src_md),
                                         b.engine());
  const dnnl::binary::primitive_desc add(dnnl::binary::desc(dnnl::algorithm::binary_add, src_md, f_md, src_md),
                                         b.engine());
  memory src = b.input();
  memory dst = b.make(src_md);
  // Both memories wrap the layer's own matrices without a copy, so these must stay in place as
  // long as the primitives run.
  memory s(f_md, b.engine(), const_cast<float*>(l.scale.ptr<float>()));
  memory t(f_md, b.engine(), const_cast<float*>(l.shift.ptr<float>()));
  b.add(dnnl::binary(mul), {{DNNL_ARG_SRC_0, src}, {DNNL_ARG_SRC_1, s}, {DNNL_ARG_DST, dst}});
  // Runs in place on the product, so it must follow the multiplication: the shift itself is not
  // scaled.
  b.add(dnnl::binary(add), {{DNNL_ARG_SRC_0, dst}, {DNNL_ARG_SRC_1, t}, {DNNL_ARG_DST, dst}});
}

// Uses s (W x + b) + t = (s W) x + (s b + t), channel by channel, so the folded layer costs
// nothing at run time.
void fold_scale_shift(std::vector<parsed_layer>& layers) {
  for (std::size_t i = 0; i < layers.size(); ++i) {
    parsed_layer& conv = layers[i];
    if (conv.kind != layer_kind::convolution) continue;
    const std::string top = conv.tops[0];
    // Repeats so that a BatchNorm and the Scale after it both fold. Weight 2 and bias 1 become 1
    // and -0.5 under s = 0.5, t = -1, then 4 and 1 under s = 4, t = 3.
    while (true) {
      const std::size_t j = next_reader(layers, i, top);
      if (j == layers.size()) break;
      parsed_layer& f = layers[j];
      // Only when the next reader overwrites the blob do all later readers see the scaled values;
      // otherwise one might still need the convolution's plain result.
      const bool in_place = f.bottoms.size() == 1 && f.tops[0] == top;
      if (!in_place || (f.kind != layer_kind::batch_norm && f.kind != layer_kind::scale)) break;
      if (static_cast<int>(f.scale.total()) != conv.conv.outputs) break;
      // Copying a cv::Mat shares its data, so the weights are cloned before scaling to leave other
      // holders of them unchanged.
      cv::Mat w = conv.weights.clone();
      cv::Mat b = conv.bias.empty() ? cv::Mat::zeros(1, conv.conv.outputs, CV_32F) : conv.bias.reshape(1, 1).clone();
      const std::size_t per = w.total() / static_cast<std::size_t>(conv.conv.outputs);
      float* wp = w.ptr<float>();
      float* bp = b.ptr<float>();
      const float* s = f.scale.ptr<float>();
      const float* t = f.shift.ptr<float>();
      for (int o = 0; o < conv.conv.outputs; ++o) {
        for (std::size_t k = 0; k < per; ++k) wp[static_cast<std::size_t>(o) * per + k] *= s[o];
        bp[o] = bp[o] * s[o] + t[o];
      }
      conv.weights = w;
      conv.bias = b;
      // j lies after i, so `conv` stays valid, while `f`, `s` and `t` must not be used past this
      // point.
      layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
}

}  // namespace odp::onednn
