// The sequence's leading spatial layers in bands of rows (band_plan.h):
// for each band of the chain's last output, the input rows its first
// layer reads are copied into a band buffer, each layer runs a primitive
// made for that band's shape (the padding only where the band meets the
// top or bottom of the whole input) into a band buffer of its own, and
// the last band buffer is copied into its rows of the whole output. Bands
// of the same shape share their primitives; the band buffers are the
// instance's buffers like any value's, held while the chain runs.
#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/step_builder.h"

namespace odp::onednn {

using dnnl::memory;
using tag = memory::format_tag;
using dt = memory::data_type;

namespace {

bool bandable(const parsed_layer& l) {
  if (l.bottoms.size() != 1 || l.tops.size() != 1) return false;
  switch (l.kind) {
    case layer_kind::convolution: return !l.int8;
    case layer_kind::relu: return true;
    case layer_kind::lrn: return !l.lrn.within_channel;
    case layer_kind::pooling: return !l.pool.global;
    default: return false;
  }
}

std::size_t type_bytes(dt t) { return t == dt::bf16 ? 2 : t == dt::f32 ? 4 : 1; }

memory::dims with_rows(memory::dims d, int rows) {
  d[2] = rows;
  return d;
}

// The layouts a band's output may come in whose rows lie evenly apart.
std::optional<tag> tag_of(const memory::desc& md) {
  const memory::dims d = md.dims();
  for (tag t : {tag::abcd, tag::acdb, tag::aBcd16b, tag::aBcd8b, tag::aBcd4b}) {
    if (memory::desc(d, md.data_type(), t) != md) continue;
    const int block = t == tag::aBcd16b ? 16 : t == tag::aBcd8b ? 8 : t == tag::aBcd4b ? 4 : 1;
    // Padded channels would be left unwritten by the copies into rows.
    if (d[1] % block != 0) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

// Bytes from one row of `md` (rows on axis 2) to the next.
std::size_t row_stride_bytes(const memory::desc& md) {
  return static_cast<std::size_t>(md.data.format_desc.blocking.strides[2]) * type_bytes(md.data_type());
}

}  // namespace

// One layer of the leading run: its index, dims and geometry.
struct step_builder::band_run {
  struct layer {
    std::size_t index;
    memory::dims in, out;
    dt in_type, out_type;
  };
  std::vector<layer> layers;
  std::vector<band_layer> geometry;
};

step_builder::band_run step_builder::leading_band_run() const {
  band_run run;
  if (layers_.empty() || reads_[0].size() != 1) return run;
  memory::desc in_md = val(reads_[0][0]).md;
  if (in_md.dims().size() != 4) return run;
  memory::dims in = in_md.dims();
  dt in_type = in_md.data_type();
  int value = next_value_;
  for (std::size_t i = 0; i < layers_.size(); ++i, ++value) {
    const parsed_layer& l = layers_[i];
    if (!bandable(l)) break;
    // It reads what the layer before made, and no later layer (nor the
    // caller) reads that.
    if (i > 0) {
      if (reads_[i][0] != value - 1 || val(value - 1).last_use != static_cast<int>(i)) break;
    }
    band_run::layer r{i, in, in, in_type, in_type};
    band_layer g;
    const memory::dim h = in[2], w = in[3];
    if (l.kind == layer_kind::convolution) {
      const conv_params& c = l.conv;
      if (in[1] != static_cast<memory::dim>(c.group) * weight_inputs_[i]) break;
      const memory::dim ext_h = static_cast<memory::dim>(c.dilation_h) * (c.kernel_h - 1) + 1;
      const memory::dim ext_w = static_cast<memory::dim>(c.dilation_w) * (c.kernel_w - 1) + 1;
      if (h + 2 * c.pad_h < ext_h || w + 2 * c.pad_w < ext_w) break;
      r.out = {in[0], c.outputs, (h + 2 * c.pad_h - ext_h) / c.stride_h + 1, (w + 2 * c.pad_w - ext_w) / c.stride_w + 1};
      r.in_type = r.out_type = compute_;
      g = {c.kernel_h, c.stride_h, c.pad_h, c.dilation_h};
      g.row_cost = static_cast<double>(r.out[0]) * r.out[1] * r.out[3] * weight_inputs_[i] * c.kernel_h * c.kernel_w;
    } else if (l.kind == layer_kind::pooling) {
      const pool_params& k = l.pool;
      if (h + 2 * k.pad_h < k.kernel_h || w + 2 * k.pad_w < k.kernel_w) break;
      r.out[2] = caffe_pooled_size(static_cast<int>(h), k.kernel_h, k.stride_h, k.pad_h);
      r.out[3] = caffe_pooled_size(static_cast<int>(w), k.kernel_w, k.stride_w, k.pad_w);
      g = {k.kernel_h, k.stride_h, k.pad_h, 1};
      g.row_cost = static_cast<double>(r.out[0]) * r.out[1] * r.out[3];
    } else {
      g.row_cost = static_cast<double>(r.out[0]) * r.out[1] * r.out[3];
    }
    g.in_rows = static_cast<int>(h);
    g.out_rows = static_cast<int>(r.out[2]);
    // The whole input as it is held (the caller's, or the layer before's).
    g.in_row_bytes = static_cast<std::size_t>(in[0] * in[1] * in[3]) * type_bytes(i == 0 ? in_md.data_type() : in_type);
    g.out_row_bytes = static_cast<std::size_t>(r.out[0] * r.out[1] * r.out[3]) * type_bytes(r.out_type);
    if (g.out_rows < 1 || r.out[3] < 1) break;
    run.layers.push_back(r);
    run.geometry.push_back(g);
    in = r.out;
    in_type = r.out_type;
  }
  return run;
}

std::size_t step_builder::add_leading_bands(const band_limits& limits) {
  if (!limits.enabled) return 0;
  band_run run = leading_band_run();
  if (run.layers.size() < 2) return 0;
  // Geometry the plan refuses, or a band oneDNN refuses, and the layers
  // run whole, where their own builders name what fails.
  band_plan plan;
  try {
    plan = plan_bands(run.geometry, limits);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (plan.layers == 0) return 0;
  run.layers.resize(plan.layers);
  run.geometry.resize(plan.layers);
  try {
    if (!add_bands(run, plan)) return 0;
  } catch (const dnnl::error&) {
    return 0;
  }
  return plan.layers;
}

namespace {

// A primitive for one band shape of one layer, with what it reads and writes.
struct band_primitive {
  dnnl::primitive prim;
  memory::desc src, dst;
  std::optional<dnnl::binary> scale;  // average pooling: the product by Caffe's divisors
  memory::desc factors;
  memory weights;  // a convolution's, in the layout this band's primitive reads
};

using band_key = std::tuple<int, int, int, int>;  // input rows, output rows, padding above, below

band_key key_of(const band_rows& r) { return {r.in_end - r.in_begin, r.out_end - r.out_begin, r.pad_top, r.pad_bottom}; }

dnnl::algorithm pooling_algorithm(const pool_params& k) {
  return k.max ? dnnl::algorithm::pooling_max
         : (k.pad_h > 0 || k.pad_w > 0) ? dnnl::algorithm::pooling_avg_include_padding
                                        : dnnl::algorithm::pooling_avg_exclude_padding;
}

// The layer's primitive for band `r` reading `src` (none for a first
// convolution: the layout it prefers), as the whole layer's builder makes
// it but for the band's rows and padding. Null where the band reads
// `src` in another layout than given.
std::optional<band_primitive> band_primitive_for(const parsed_layer& l, const memory::dims& in, const memory::dims& out,
                                                 dt compute, memory::dim w_in, const band_rows& r,
                                                 const std::optional<memory::desc>& src, const dnnl::engine& engine,
                                                 const std::function<memory(const memory::desc&)>& weights) {
  const memory::dims src_dims = with_rows(in, r.in_end - r.in_begin), dst_dims = with_rows(out, r.out_end - r.out_begin);
  band_primitive p;
  switch (l.kind) {
    case layer_kind::convolution: {
      dnnl::primitive_attr attr;
      add_convolution_post_ops(attr, l, false);
      const dnnl::convolution_forward::primitive_desc pd(
          convolution_desc(l.conv, src_dims, w_in, dst_dims, compute, compute, compute, !l.bias.empty(), r.pad_top,
                           r.pad_bottom),
          attr, engine);
      if (src && pd.src_desc() != *src) return std::nullopt;
      p.weights = weights(pd.weights_desc());
      p.prim = dnnl::convolution_forward(pd);
      p.src = pd.src_desc();
      p.dst = pd.dst_desc();
      break;
    }
    case layer_kind::relu: {
      const dnnl::eltwise_forward::primitive_desc pd(
          dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::eltwise_relu, *src,
                                      l.negative_slope, 0.f),
          engine);
      p.prim = dnnl::eltwise_forward(pd);
      p.src = pd.src_desc();
      p.dst = pd.dst_desc();
      break;
    }
    case layer_kind::lrn: {
      const dnnl::lrn_forward::primitive_desc pd(
          dnnl::lrn_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::lrn_across_channels, *src,
                                  l.lrn.size, l.lrn.alpha, l.lrn.beta, l.lrn.k),
          engine);
      p.prim = dnnl::lrn_forward(pd);
      p.src = pd.src_desc();
      p.dst = pd.dst_desc();
      break;
    }
    case layer_kind::pooling: {
      const pool_params& k = l.pool;
      const memory::dim end_w = std::max<memory::dim>(0, (out[3] - 1) * k.stride_w + k.kernel_w - in[3] - k.pad_w);
      const memory::desc dst_any(dst_dims, src->data_type(), tag::any);
      const dnnl::pooling_forward::primitive_desc pd(
          dnnl::pooling_forward::desc(dnnl::prop_kind::forward_inference, pooling_algorithm(k), *src, dst_any,
                                      {k.stride_h, k.stride_w}, {k.kernel_h, k.kernel_w}, {r.pad_top, k.pad_w},
                                      {r.pad_bottom, end_w}),
          engine);
      p.prim = dnnl::pooling_forward(pd);
      p.src = pd.src_desc();
      p.dst = pd.dst_desc();
      // Windows reaching past the padding (ceil rounding), as the whole layer.
      const memory::dim end_h = std::max<memory::dim>(0, (out[2] - 1) * k.stride_h + k.kernel_h - in[2] - k.pad_h);
      if (!k.max && (k.pad_h > 0 || k.pad_w > 0) && (end_h > k.pad_h || end_w > k.pad_w)) {
        p.factors = memory::desc({dst_dims[0], 1, dst_dims[2], dst_dims[3]}, dt::f32, tag::abcd);
        p.scale = dnnl::binary(dnnl::binary::primitive_desc(
            dnnl::binary::desc(dnnl::algorithm::binary_mul, p.dst, p.factors, p.dst), engine));
      }
      break;
    }
    default: return std::nullopt;
  }
  return p;
}

// Caffe's divisors for the rows [r.out_begin, r.out_end) of an average
// pooling of `in` into `out`: whole window / Caffe's divisor per output.
memory divisor_factors(const pool_params& k, const memory::dims& in, const memory::dims& out, const band_rows& r,
                       const memory::desc& md, const dnnl::engine& engine) {
  memory factors(md, engine);
  float* f = static_cast<float*>(factors.get_data_handle());
  const double whole = static_cast<double>(k.kernel_h) * k.kernel_w;
  const int h = static_cast<int>(in[2]), w = static_cast<int>(in[3]);
  for (memory::dim n = 0; n < out[0]; ++n)
    for (int y = r.out_begin; y < r.out_end; ++y)
      for (int x = 0; x < static_cast<int>(out[3]); ++x)
        *f++ = static_cast<float>(whole / (static_cast<double>(caffe_average_divisor(h, k.kernel_h, k.stride_h, k.pad_h, y)) *
                                           caffe_average_divisor(w, k.kernel_w, k.stride_w, k.pad_w, x)));
  return factors;
}

memory::dim values_of(const memory::desc& md) {
  memory::dim n = 1;
  for (auto d : md.dims()) n *= d;
  return n;
}

}  // namespace

memory step_builder::over_at(const memory::desc& md, int buf, std::size_t offset) {
  memory m(md, engine_, nullptr);
  instance_.offset_views.push_back({m, buf, offset});
  return m;
}

bool step_builder::add_bands(const band_run& run, const band_plan& plan) {
  const std::size_t chain = run.layers.size();
  const int in_value = reads_[run.layers[0].index][0];
  const memory::desc in_whole = val(in_value).md;
  if (!tag_of(in_whole)) return false;
  // The primitives of every band shape, made before anything is added.
  std::vector<std::map<band_key, band_primitive>> made(chain);
  for (const auto& band : plan.bands) {
    std::optional<memory::desc> src;
    for (std::size_t k = 0; k < chain; ++k) {
      const band_run::layer& r = run.layers[k];
      const parsed_layer& l = layers_[r.index];
      if (k == 0 && l.kind != layer_kind::convolution)
        src = memory::desc(with_rows(r.in, band[0].in_end - band[0].in_begin), in_whole.data_type(), *tag_of(in_whole));
      const band_key key = key_of(band[k]);
      auto it = made[k].find(key);
      if (it == made[k].end()) {
        auto p = band_primitive_for(l, r.in, r.out, compute_, weight_inputs_[r.index], band[k], src, engine_,
                                    [&](const memory::desc& md) { return weights_(r.index, md); });
        if (!p) return false;
        it = made[k].emplace(key, std::move(*p)).first;
      } else if (src && it->second.src != *src) {
        return false;
      }
      src = it->second.dst;
    }
  }
  // The whole output in the last layer's layout, its rows evenly apart.
  const band_run::layer& last = run.layers.back();
  const std::optional<tag> out_tag = tag_of(made.back().begin()->second.dst);
  if (!out_tag) return false;
  for (const auto& [key, p] : made.back())
    if (tag_of(p.dst) != out_tag) return false;
  const memory::desc out_whole(last.out, last.out_type, *out_tag);

  // Values: the chain's tops, the last one whole.
  const int first_value = next_value_;
  next_value_ += static_cast<int>(chain);
  for (std::size_t k = 0; k < chain; ++k) current_[layers_[run.layers[k].index].tops[0]] = first_value + static_cast<int>(k);
  value& out = val(first_value + static_cast<int>(chain) - 1);
  out.md = out_whole;
  out.buf = acquire(out_whole);
  // Band buffers: each layer's as large as its largest band, the one it
  // reads let go once it has its own.
  std::size_t in_bytes = 0;
  for (const auto& [key, p] : made[0]) in_bytes = std::max(in_bytes, p.src.get_size());
  std::vector<int> band_buf(chain + 1);
  band_buf[0] = acquire(memory::desc({static_cast<memory::dim>(in_bytes)}, dt::u8, tag::a));
  for (std::size_t k = 0; k < chain; ++k) {
    std::size_t bytes = 0;
    for (const auto& [key, p] : made[k]) bytes = std::max(bytes, p.dst.get_size());
    band_buf[k + 1] = acquire(memory::desc({static_cast<memory::dim>(bytes)}, dt::u8, tag::a));
    instance_.buffers[static_cast<std::size_t>(band_buf[k])]->users--;
  }
  instance_.buffers[static_cast<std::size_t>(band_buf[chain])]->users--;

  const std::size_t in_row = row_stride_bytes(in_whole), out_row = row_stride_bytes(out_whole);
  for (const auto& band : plan.bands) {
    // The rows the band reads, into its first layer's layout.
    const band_rows& first = band[0];
    const band_primitive& p0 = made[0].at(key_of(first));
    memory rows_in = over_at(in_whole.submemory_desc(p0.src.dims(), {0, 0, 0, 0}), val(in_value).buf,
                             static_cast<std::size_t>(first.in_begin) * in_row);
    memory src = over(p0.src, band_buf[0]);
    add(dnnl::reorder(rows_in, src), {{DNNL_ARG_FROM, rows_in}, {DNNL_ARG_TO, src}});
    instance_.steps.back().small = values_of(p0.src) < SMALL_STEP_VALUES;
    for (std::size_t k = 0; k < chain; ++k) {
      const band_run::layer& r = run.layers[k];
      const parsed_layer& l = layers_[r.index];
      const band_primitive& p = made[k].at(key_of(band[k]));
      memory dst = over(p.dst, band_buf[k + 1]);
      std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}};
      if (l.kind == layer_kind::convolution) {
        args[DNNL_ARG_WEIGHTS] = p.weights;
        if (!l.bias.empty())
          args[DNNL_ARG_BIAS] =
              memory({{l.conv.outputs}, dt::f32, tag::a}, engine_, const_cast<float*>(l.bias.ptr<float>()));
      }
      add(p.prim, std::move(args));
      const bool threaded = l.kind == layer_kind::convolution;
      instance_.steps.back().small = !threaded && values_of(p.dst) < SMALL_STEP_VALUES;
      if (p.scale) {
        memory factors = divisor_factors(l.pool, r.in, r.out, band[k], p.factors, engine_);
        add(*p.scale, {{DNNL_ARG_SRC_0, dst}, {DNNL_ARG_SRC_1, factors}, {DNNL_ARG_DST, dst}});
        instance_.steps.back().small = values_of(p.dst) < SMALL_STEP_VALUES;
      }
      src = dst;
    }
    // The band's rows of the whole output.
    const band_rows& end = band[chain - 1];
    const band_primitive& pl = made.back().at(key_of(end));
    memory rows_out =
        over_at(out_whole.submemory_desc(pl.dst.dims(), {0, 0, 0, 0}), out.buf, static_cast<std::size_t>(end.out_begin) * out_row);
    add(dnnl::reorder(src, rows_out), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, rows_out}});
    instance_.steps.back().small = values_of(pl.dst) < SMALL_STEP_VALUES;
  }
  // The work of the whole layers (the rows bands share are counted once).
  for (const auto& r : run.layers) {
    const parsed_layer& l = layers_[r.index];
    if (l.kind == layer_kind::convolution)
      add_macs(static_cast<double>(r.out[0]) * r.out[1] * r.out[2] * r.out[3] * weight_inputs_[r.index] *
               l.conv.kernel_h * l.conv.kernel_w);
  }
  // The chain's input, read for the last time; the output when nothing reads it.
  const value& x = val(in_value);
  if (x.last_use == static_cast<int>(run.layers[0].index) && x.buf >= 0) instance_.buffers[static_cast<std::size_t>(x.buf)]->users--;
  if (out.last_use < 0) instance_.buffers[static_cast<std::size_t>(out.buf)]->users--;
  return true;
}

}  // namespace odp::onednn
