// Pooling (MAX, AVE; global; padded with Caffe's ceil rounding): the
// pooling primitive, and for average windows that reach past the padding a
// product by Caffe's divisors.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;
using tag = memory::format_tag;
using dt = memory::data_type;

void parse_pooling(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer& l) {
  const layer_params p(d);
  const std::string c = "pooling_param.";
  const std::string kind = p.text(c + "pool", "MAX");
  if (kind != "MAX" && kind != "AVE") throw refused{refusal::parameter, fmt::format("pool: {}", kind)};
  l.pool.max = kind == "MAX";
  l.pool.global = p.flag(c + "global_pooling", false);
  if (!p.has(c + "kernel_h") && !p.has(c + "kernel_w"))
    p.pair(c, "kernel_size", 0, l.pool.kernel_h, l.pool.kernel_w);
  else
    p.pair(c, "kernel", 0, l.pool.kernel_h, l.pool.kernel_w);
  p.pair(c, "stride", 1, l.pool.stride_h, l.pool.stride_w);
  p.pair(c, "pad", 0, l.pool.pad_h, l.pool.pad_w);
  const pool_params& k = l.pool;
  if ((!k.global && (k.kernel_h <= 0 || k.kernel_w <= 0)) || k.stride_h <= 0 || k.stride_w <= 0 || k.pad_h < 0 ||
      k.pad_w < 0 || (!k.global && (k.pad_h >= k.kernel_h || k.pad_w >= k.kernel_w)))
    throw refused{refusal::parameter, "its pooling parameters are out of range"};
  // Caffe drops a last window starting in the padding along both axes
  // when either is padded; on an unpadded axis that can happen only
  // with a kernel smaller than the stride, where OpenCV keeps it.
  if (!k.global && (k.pad_h > 0 || k.pad_w > 0) &&
      ((k.pad_h == 0 && k.kernel_h < k.stride_h) || (k.pad_w == 0 && k.kernel_w < k.stride_w)))
    throw refused{refusal::parameter, "padded pooling with a kernel smaller than its stride on an unpadded axis"};
  p.only(c, {"pool", "kernel_size", "kernel_h", "kernel_w", "stride", "stride_h", "stride_w", "pad", "pad_h",
             "pad_w", "global_pooling", "engine"});
}

int caffe_pooled_size(int in, int kernel, int stride, int pad) {
  int out = static_cast<int>(std::ceil(static_cast<double>(in + 2 * pad - kernel) / stride)) + 1;
  if (pad > 0 && (out - 1) * stride >= in + pad) --out;
  return out;
}

int caffe_average_divisor(int in, int kernel, int stride, int pad, int o) {
  const int start = o * stride - pad;
  return std::min(start + kernel, in + pad) - start;
}

namespace {

// Each output of the pooling `dst` times whole window / Caffe's divisor,
// one plane of factors per image multiplied in place (as a post-op of the
// pooling, oneDNN would run a slower kernel).
void scale_by_divisors(step_builder& b, const pool_params& k, const memory::desc& dst_md, memory dst) {
  const memory::dims src = b.input_dims(), out = dst_md.dims();
  const int h = static_cast<int>(src[2]), w = static_cast<int>(src[3]);
  const int oh = static_cast<int>(out[2]), ow = static_cast<int>(out[3]);
  const memory::desc f_md({src[0], 1, oh, ow}, dt::f32, tag::abcd);
  memory factors(f_md, b.engine());
  float* f = static_cast<float*>(factors.get_data_handle());
  const double whole = static_cast<double>(k.kernel_h) * k.kernel_w;
  for (memory::dim n = 0; n < src[0]; ++n)
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x)
        *f++ = static_cast<float>(whole / (static_cast<double>(caffe_average_divisor(h, k.kernel_h, k.stride_h,
                                                                                     k.pad_h, y)) *
                                           caffe_average_divisor(w, k.kernel_w, k.stride_w, k.pad_w, x)));
  const dnnl::binary::primitive_desc mul(dnnl::binary::desc(dnnl::algorithm::binary_mul, dst_md, f_md, dst_md),
                                         b.engine());
  b.add(dnnl::binary(mul), {{DNNL_ARG_SRC_0, dst}, {DNNL_ARG_SRC_1, factors}, {DNNL_ARG_DST, dst}});
}

}  // namespace

void build_pooling(step_builder& b) {
  const memory::desc& src_md = b.input_desc();
  const memory::dims src_dims = src_md.dims();
  if (src_dims.size() != 4) throw b.fail("not 4 axes");
  pool_params k = b.layer().pool;
  if (k.global) {
    k.kernel_h = static_cast<int>(src_dims[2]);
    k.kernel_w = static_cast<int>(src_dims[3]);
    k.stride_h = k.stride_w = 1;
    k.pad_h = k.pad_w = 0;
  }
  if (src_dims[2] + 2 * k.pad_h < k.kernel_h || src_dims[3] + 2 * k.pad_w < k.kernel_w)
    throw b.fail("the input is smaller than the window");
  const int h = static_cast<int>(src_dims[2]), w = static_cast<int>(src_dims[3]);
  const memory::dim oh = caffe_pooled_size(h, k.kernel_h, k.stride_h, k.pad_h);
  const memory::dim ow = caffe_pooled_size(w, k.kernel_w, k.stride_w, k.pad_w);
  // The padding after the input that the last window reaches; none
  // when it ends inside the input (a kernel smaller than the stride).
  const memory::dim end_h = std::max<memory::dim>(0, (oh - 1) * k.stride_h + k.kernel_h - h - k.pad_h);
  const memory::dim end_w = std::max<memory::dim>(0, (ow - 1) * k.stride_w + k.kernel_w - w - k.pad_w);
  const bool padded = k.pad_h > 0 || k.pad_w > 0;
  // Unpadded, Caffe divides by the window clipped to the input, as
  // exclude_padding does; padded, by the window clipped to the padded
  // input, which include_padding (the whole window) gives wherever a
  // window ends inside the padding.
  const dnnl::algorithm alg = k.max ? dnnl::algorithm::pooling_max
                              : padded ? dnnl::algorithm::pooling_avg_include_padding
                                       : dnnl::algorithm::pooling_avg_exclude_padding;
  const memory::desc dst_any({src_dims[0], src_dims[1], oh, ow}, src_md.data_type(), tag::any);
  const dnnl::pooling_forward::primitive_desc pd(
      dnnl::pooling_forward::desc(dnnl::prop_kind::forward_inference, alg, src_md, dst_any, {k.stride_h, k.stride_w},
                                  {k.kernel_h, k.kernel_w}, {k.pad_h, k.pad_w}, {end_h, end_w}),
      b.engine());
  memory src = b.in_layout(0, pd.src_desc());
  memory dst = b.make(pd.dst_desc());
  b.add(dnnl::pooling_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
  // Windows reaching past the padding (ceil rounding).
  if (!k.max && padded && (end_h > k.pad_h || end_w > k.pad_w)) scale_by_divisors(b, k, pd.dst_desc(), dst);
}

}  // namespace odp::onednn
