// Convolution: parse rules and its primitive, with the sum and ReLU
// post-ops of the fusions that fold a residual Eltwise SUM and a ReLU into
// it (eltwise.cpp, relu.cpp) and the BatchNorm/Scale folded into its
// weights (channel_scale.cpp).
#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;
using tag = memory::format_tag;
using dt = memory::data_type;

// Turns a layer's convolution_param into checked numbers, and these with the loaded weights into a
// convolution step. build_convolution derives the output shape, describes the operation with free
// layouts, attaches the post-ops, and only then asks the primitive descriptor which layouts the
// input, weights and output must have. A second input, where present, is a value the result is
// added onto, so it has to be in the output buffer before the convolution runs. Deconvolution
// shares read_conv_params and grouped_conv_input.
conv_params read_conv_params(const layer_decl& d) {
  const layer_params p(d);
  const std::string c = "convolution_param.";
  conv_params k;
  k.outputs = p.whole(c + "num_output", 0);
  k.group = p.whole(c + "group", 1);
  p.pair(c, "kernel", 0, k.kernel_h, k.kernel_w);
  // kernel_size counts only when neither kernel_h nor kernel_w is given. The default of 0 is out
  // of range, so a layer that gives no kernel is refused below.
  if (!p.has(c + "kernel_h") && !p.has(c + "kernel_w")) p.pair(c, "kernel_size", 0, k.kernel_h, k.kernel_w);
  p.pair(c, "stride", 1, k.stride_h, k.stride_w);
  p.pair(c, "pad", 0, k.pad_h, k.pad_w);
  p.pair(c, "dilation", 1, k.dilation_h, k.dilation_w);
  // group is tested before the remainder is taken, which keeps a group of 0 from dividing.
  if (k.outputs <= 0 || k.group <= 0 || k.outputs % k.group != 0 || k.kernel_h <= 0 || k.kernel_w <= 0 ||
      k.stride_h <= 0 || k.stride_w <= 0 || k.pad_h < 0 || k.pad_w < 0 || k.dilation_h <= 0 || k.dilation_w <= 0)
    throw refused{refusal::parameter, "its convolution parameters are out of range"};
  p.only(c, {"num_output", "bias_term", "pad", "pad_h", "pad_w", "kernel_size", "kernel_h", "kernel_w", "stride",
             "stride_h", "stride_w", "dilation", "group", "weight_filler", "bias_filler", "engine"});
  return k;
}

void parse_convolution(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>& loaded, parsed_layer& l) {
  l.conv = read_conv_params(d);
  l.weights = loaded_blob(loaded, 0);
  l.bias = loaded_blob(loaded, 1);
  const conv_params& k = l.conv;
  // Axis 1, the inputs per group, is left out: it depends on the input's channels, which
  // grouped_conv_input compares when the step is built.
  if (l.weights.dims != 4 || l.weights.size[0] != k.outputs || l.weights.size[2] != k.kernel_h ||
      l.weights.size[3] != k.kernel_w)
    throw refused{refusal::weights,
                  fmt::format("its weights ({}) do not have the declared shape", blob_shape_text(l.weights))};
  if (!l.bias.empty() && static_cast<int>(l.bias.total()) != k.outputs)
    throw refused{refusal::weights, "its bias does not have num_output values"};
}

// The convolution's output: into the added value's own buffer when
// nothing reads it later and no other value lives in it (the input, an
// alias), else onto a copy of it; a new value when it adds nothing.
memory convolution_output(step_builder& b, const dnnl::convolution_forward::primitive_desc& pd, bool adds) {
  if (!adds) return b.make(pd.dst_desc());
  // The sum post-op adds to whatever the destination holds, so the added value's buffer can serve
  // as the destination itself.
  if (b.may_overwrite(1, pd.dst_desc())) return b.alias(1, pd.dst_desc());
  memory from = b.input(1);
  memory dst = b.make(pd.dst_desc());
  // This reorder is added ahead of the convolution, so the copy is in place, in the primitive's
  // layout, when the convolution adds to it.
  b.add(dnnl::reorder(from, dst), {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, dst}});
  return dst;
}

memory::dims grouped_conv_input(const step_builder& b) {
  const conv_params& c = b.layer().conv;
  const memory::dims src_dims = b.input_dims();
  if (src_dims.size() != 4) throw b.fail("not 4 axes");
  const memory::dim w_in = b.weight_inputs();
  // With 2 groups and weights of 16 inputs each, the input must have 32 channels.
  if (src_dims[1] != static_cast<memory::dim>(c.group) * w_in)
    throw b.fail(fmt::format("{} channels, the weights want {} x {}", src_dims[1], c.group, w_in));
  return src_dims;
}

memory::dims convolution_dst_dims(const step_builder& b) {
  const conv_params& c = b.layer().conv;
  const memory::dims src_dims = grouped_conv_input(b);
  // The span of a dilated kernel: 3 taps at dilation 2 cover 2 x 2 + 1 = 5 values.
  const memory::dim ext_h = static_cast<memory::dim>(c.dilation_h) * (c.kernel_h - 1) + 1;
  const memory::dim ext_w = static_cast<memory::dim>(c.dilation_w) * (c.kernel_w - 1) + 1;
  // Rounded down: input 224, pad 3, kernel 7, stride 2 gives 223 / 2 + 1 = 112.
  const memory::dim oh = (src_dims[2] + 2 * c.pad_h - ext_h) / c.stride_h + 1;
  const memory::dim ow = (src_dims[3] + 2 * c.pad_w - ext_w) / c.stride_w + 1;
  // The spans are compared directly because integer division truncates towards zero: input 2,
  // kernel 3, stride 2 without padding gives -1 / 2 + 1 = 1, which would pass as a valid size.
  if (src_dims[2] + 2 * c.pad_h < ext_h || src_dims[3] + 2 * c.pad_w < ext_w || oh <= 0 || ow <= 0)
    throw b.fail("the input is smaller than the kernel");
  return {src_dims[0], c.outputs, oh, ow};
}

// Input, weights and output are described with tag::any, so oneDNN picks their layouts and callers
// must read them back from the primitive descriptor. Grouped weights get a leading group axis. A
// negative pad_top or pad_bottom means the layer's own pad_h; other values allow uneven padding.
dnnl::convolution_forward::desc convolution_desc(const conv_params& c, const memory::dims& src_dims, memory::dim w_in,
                                                 const memory::dims& dst_dims, dt src, dt weights, dt dst, bool bias,
                                                 int pad_top, int pad_bottom) {
  const memory::dims w_dims = c.group > 1 ? memory::dims{c.group, c.outputs / c.group, w_in, c.kernel_h, c.kernel_w}
                                          : memory::dims{c.outputs, w_in, c.kernel_h, c.kernel_w};
  const memory::desc any_src(src_dims, src, tag::any), any_w(w_dims, weights, tag::any),
      any_dst(dst_dims, dst, tag::any), bias_md({c.outputs}, dt::f32, tag::a);
  // oneDNN counts the gaps between taps, so Caffe's dilation 1 becomes 0.
  const memory::dims strides{c.stride_h, c.stride_w}, dil{c.dilation_h - 1, c.dilation_w - 1},
      pad_l{pad_top >= 0 ? pad_top : c.pad_h, c.pad_w}, pad_r{pad_bottom >= 0 ? pad_bottom : c.pad_h, c.pad_w};
  const auto fwd = dnnl::prop_kind::forward_inference;
  const auto direct = dnnl::algorithm::convolution_direct;
  return bias ? dnnl::convolution_forward::desc(fwd, direct, any_src, any_w, bias_md, any_dst, strides, dil, pad_l,
                                                pad_r)
              : dnnl::convolution_forward::desc(fwd, direct, any_src, any_w, any_dst, strides, dil, pad_l, pad_r);
}

// Post-ops run in the order they are appended: the sum comes first, so the ReLU acts on the
// convolution plus the added value, as it did when they were separate layers.
void add_convolution_post_ops(dnnl::primitive_attr& attr, const parsed_layer& l, bool adds) {
  if (!adds && !l.relu_after) return;
  dnnl::post_ops po;
  if (adds) po.append_sum(1.f);
  if (l.relu_after) po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, l.relu_slope, 0.f);
  attr.set_post_ops(po);
}

void build_convolution(step_builder& b) {
  if (b.layer().int8) return build_int8_convolution(b);
  const parsed_layer& l = b.layer();
  const conv_params& c = l.conv;
  const memory::dims src_dims = grouped_conv_input(b);
  const memory::dim w_in = b.weight_inputs();
  const memory::dims dst_dims = convolution_dst_dims(b);
  const memory::dim oh = dst_dims[2], ow = dst_dims[3];
  const bool bias = !l.bias.empty();
  const dnnl::convolution_forward::desc d =
      convolution_desc(c, src_dims, w_in, dst_dims, b.compute(), b.compute(), b.compute(), bias);
  // A second bottom: the value the convolution's result is added to.
  const bool adds = b.inputs() > 1;
  if (adds && b.input_dims(1) != dst_dims) throw b.fail("the value it is added to has another shape");
  dnnl::primitive_attr attr;
  add_convolution_post_ops(attr, l, adds);
  const dnnl::convolution_forward::primitive_desc pd(d, attr, b.engine());
  memory src = b.in_layout(0, pd.src_desc());
  memory w = b.weights(pd.weights_desc());
  memory dst = convolution_output(b, pd, adds);
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst}};
  // This memory views the layer's bias without copying, so the layer must outlive the step. The
  // cast is there because oneDNN takes a non-const pointer; the convolution only reads it.
  if (bias) args[DNNL_ARG_BIAS] = memory({{c.outputs}, dt::f32, tag::a}, b.engine(), const_cast<float*>(l.bias.ptr<float>()));
  b.add(dnnl::convolution_forward(pd), std::move(args));
  // Each output value costs w_in x kernel_h x kernel_w products. The leading cast keeps the whole
  // product in double, where large shapes cannot overflow an integer.
  b.add_macs(static_cast<double>(src_dims[0]) * c.outputs * oh * ow * static_cast<double>(w_in) * c.kernel_h *
             c.kernel_w);
}

}  // namespace odp::onednn
