// Convolution in int8: its input quantised (unless it comes 8-bit from the
// int8 convolution before it, through max pooling), s8 weights with a
// scale per output channel, s32 sums scaled to its output (fp32, or 8-bit
// for the int8 convolutions that read it next), and the sum and ReLU
// post-ops of the fp32 convolution.
#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"

namespace odp::onednn {

using dnnl::memory;
using tag = memory::format_tag;
using dt = memory::data_type;

namespace {

dt output_type(int8_output o) {
  return o == int8_output::u8 ? dt::u8 : o == int8_output::s8 ? dt::s8 : dt::f32;
}

}  // namespace

void build_int8_convolution(step_builder& b) {
  const parsed_layer& l = b.layer();
  const int8_layer& q = *l.int8;
  const conv_params& c = l.conv;
  const memory::dims src_dims = grouped_conv_input(b);
  const memory::dims dst_dims = convolution_dst_dims(b);
  const memory::dim w_in = b.weight_inputs();
  const dt src_type = q.src_unsigned ? dt::u8 : dt::s8;
  const bool bias = !q.bias.empty();
  const dnnl::convolution_forward::desc d =
      convolution_desc(c, src_dims, w_in, dst_dims, src_type, dt::s8, output_type(q.dst), bias);
  const bool adds = b.inputs() > 1;
  if (adds && b.input_dims(1) != dst_dims) throw b.fail("the value it is added to has another shape");
  if (adds && (q.dst != int8_output::fp32 || b.input_desc(1).data_type() != dt::f32))
    throw b.fail("an int8 convolution adds its result to fp32 values only");
  dnnl::primitive_attr attr;
  attr.set_output_scales(1 << 1, q.output_scales());
  add_convolution_post_ops(attr, l, adds);
  const dnnl::convolution_forward::primitive_desc pd(d, attr, b.engine());
  // The input: as it comes when it is already quantised for this layer,
  // else quantised here.
  const dt in_type = b.input_desc().data_type();
  if (in_type != dt::f32 && in_type != src_type) throw b.fail("8-bit input of the other sign");
  memory src = in_type == src_type ? b.in_layout(0, pd.src_desc())
                                                      : b.scaled(0, pd.src_desc(), q.src_scale);
  memory w = b.weights(pd.weights_desc());
  memory dst = convolution_output(b, pd, adds);
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst}};
  if (bias) args[DNNL_ARG_BIAS] = memory({{c.outputs}, dt::f32, tag::a}, b.engine(), const_cast<float*>(q.bias.data()));
  b.add(dnnl::convolution_forward(pd), std::move(args));
  b.add_macs(static_cast<double>(src_dims[0]) * c.outputs * dst_dims[2] * dst_dims[3] * static_cast<double>(w_in) *
             c.kernel_h * c.kernel_w);
}

memory int8_weights(const parsed_layer& l, const memory& f32_weights, const memory::desc& md, const dnnl::engine& engine,
                    dnnl::stream& stream) {
  if (!l.int8) throw std::logic_error(fmt::format("layer '{}': s8 weights without an int8 description", l.name));
  // Per output channel: the first axis (O of oihw), or the first two (G
  // and O / G of goihw).
  memory f32 = f32_weights;
  const int mask = f32.get_desc().dims().size() == 5 ? (1 << 0) | (1 << 1) : 1 << 0;
  dnnl::primitive_attr attr;
  attr.set_output_scales(mask, l.int8->weight_scales);
  memory dst(md, engine);
  dnnl::reorder(dnnl::reorder::primitive_desc(f32, dst, attr)).execute(stream, f32, dst);
  stream.wait();
  return dst;
}

}  // namespace odp::onednn
