// Deconvolution (Caffe's transposed convolution, as PVANet's bilinear
// upsampling with one group per channel): the deconvolution primitive on
// Caffe's weights, C_in x C_out/group x kh x kw, each group's output the
// sum of its inputs' kernels placed at stride steps, less the padding on
// every side: out = stride (in - 1) + kernel - 2 pad.
#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;
using tag = memory::format_tag;
using dt = memory::data_type;

void parse_deconvolution(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>& loaded, parsed_layer& l) {
  l.conv = read_conv_params(d);
  l.weights = loaded_blob(loaded, 0);
  l.bias = loaded_blob(loaded, 1);
  const conv_params& k = l.conv;
  // OpenCV's layer leaves a deconvolution's dilation out of its output
  // size; no dilated form is taken, so that both back ends give one result.
  if (k.dilation_h != 1 || k.dilation_w != 1) throw refused{refusal::parameter, "a dilated deconvolution"};
  if (l.weights.dims != 4 || l.weights.size[0] % k.group != 0 || l.weights.size[1] != k.outputs / k.group ||
      l.weights.size[2] != k.kernel_h || l.weights.size[3] != k.kernel_w)
    throw refused{refusal::weights,
                  fmt::format("its weights ({}) do not have the declared shape", blob_shape_text(l.weights))};
  if (!l.bias.empty() && static_cast<int>(l.bias.total()) != k.outputs)
    throw refused{refusal::weights, "its bias does not have num_output values"};
}

memory::desc deconvolution_weights_desc(const parsed_layer& l) {
  const conv_params& c = l.conv;
  const memory::dim in = l.weights.size[0] / c.group, out = c.outputs / c.group;
  return c.group > 1 ? memory::desc({c.group, out, in, c.kernel_h, c.kernel_w}, dt::f32, tag::giohw)
                     : memory::desc({out, in, c.kernel_h, c.kernel_w}, dt::f32, tag::iohw);
}

void build_deconvolution(step_builder& b) {
  const parsed_layer& l = b.layer();
  const conv_params& c = l.conv;
  const memory::dims src_dims = grouped_conv_input(b);
  const memory::dim w_in = b.weight_inputs();
  const memory::dim oh = c.stride_h * (src_dims[2] - 1) + c.kernel_h - 2 * c.pad_h;
  const memory::dim ow = c.stride_w * (src_dims[3] - 1) + c.kernel_w - 2 * c.pad_w;
  if (oh <= 0 || ow <= 0) throw b.fail("the padding takes the whole output");
  const memory::dims dst_dims{src_dims[0], c.outputs, oh, ow};
  // (In bf16 the layer's fp32 weights are gone once read.)
  const memory::dim w_out = c.outputs / c.group;
  const memory::dims w_dims = c.group > 1 ? memory::dims{c.group, w_out, w_in, c.kernel_h, c.kernel_w}
                                          : memory::dims{w_out, w_in, c.kernel_h, c.kernel_w};
  const bool bias = !l.bias.empty();
  const memory::desc any_src(src_dims, b.compute(), tag::any), any_w(w_dims, b.compute(), tag::any),
      any_dst(dst_dims, b.compute(), tag::any), bias_md({c.outputs}, dt::f32, tag::a);
  const memory::dims strides{c.stride_h, c.stride_w}, dil{0, 0}, pad{c.pad_h, c.pad_w};
  const auto fwd = dnnl::prop_kind::forward_inference;
  const auto direct = dnnl::algorithm::deconvolution_direct;
  const dnnl::deconvolution_forward::desc d =
      bias ? dnnl::deconvolution_forward::desc(fwd, direct, any_src, any_w, bias_md, any_dst, strides, dil, pad, pad)
           : dnnl::deconvolution_forward::desc(fwd, direct, any_src, any_w, any_dst, strides, dil, pad, pad);
  const dnnl::deconvolution_forward::primitive_desc pd(d, b.engine());
  memory src = b.in_layout(0, pd.src_desc());
  memory w = b.weights(pd.weights_desc());
  memory dst = b.make(pd.dst_desc());
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst}};
  if (bias) args[DNNL_ARG_BIAS] = memory(bias_md, b.engine(), const_cast<float*>(l.bias.ptr<float>()));
  b.add(dnnl::deconvolution_forward(pd), std::move(args));
  b.add_macs(static_cast<double>(src_dims[0]) * src_dims[1] * src_dims[2] * src_dims[3] *
             static_cast<double>(c.outputs / c.group) * c.kernel_h * c.kernel_w);
}

}  // namespace odp::onednn
