/*
 * Turns a declared Caffe layer and the OpenCV layer loaded for it into a dnnl_layer, or into the
 * reason why it cannot be taken. read_dnnl_layer looks up the kind by type name, copies the names
 * and calls read(), which takes parameters through params and weights through blob(). Whatever
 * these refuse is thrown as unsupported_param and ends up as an unsupported_layer, so a
 * half-filled dnnl_layer does not get out. The two functions at the end hold Caffe's pooling
 * arithmetic, one axis at a time.
 */
#include "network/onednn/dnnl_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

namespace odp::onednn {
namespace {

// The accepted type names. ROIPooling and PSROIPooling share one kind, so read() has to look at
// the type text again to tell them apart.
const std::map<std::string, layer_kind>& kinds() {
  static const std::map<std::string, layer_kind> k{
      {"Convolution", layer_kind::convolution}, {"ReLU", layer_kind::relu},
      {"Pooling", layer_kind::pooling},         {"LRN", layer_kind::lrn},
      {"InnerProduct", layer_kind::inner_product}, {"Softmax", layer_kind::softmax},
      {"Dropout", layer_kind::dropout},         {"Concat", layer_kind::concat},
      {"Eltwise", layer_kind::eltwise},         {"BatchNorm", layer_kind::batch_norm},
      {"Scale", layer_kind::scale},             {"Reshape", layer_kind::reshape},
      {"Flatten", layer_kind::flatten},         {"ROIPooling", layer_kind::roi_pooling},
      {"PSROIPooling", layer_kind::roi_pooling}};
  return k;
}

// Thrown by params, blob() and read(), caught in read_dnnl_layer. It does not derive from
// std::exception, so a handler for that type would not catch it.
struct unsupported_param {
  std::string reason;
};

// The parameters of one layer, by path.
class params {
 public:
  explicit params(const layer_decl& d) : d_(d) {}

  // The values of a repeated key in the order they are stored; empty when the key is absent. The
  // key must match the whole path.
  std::vector<std::string> texts(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : d_.params)
      if (k == key) out.push_back(v);
    return out;
  }
  bool has(const std::string& key) const { return !texts(key).empty(); }
  std::vector<double> numbers(const std::string& key) const {
    std::vector<double> out;
    for (const auto& t : texts(key)) {
      char* end = nullptr;
      const double v = std::strtod(t.c_str(), &end);
      // An empty text would leave end on the terminator and pass as 0, hence its own test. The
      // test on *end refuses trailing characters, as in '3px', and isfinite refuses 'inf', 'nan'
      // and numbers too large for a double.
      if (t.empty() || *end != '\0' || !std::isfinite(v))
        throw unsupported_param{fmt::format("'{}' is not a number: '{}'", key, t)};
      out.push_back(v);
    }
    return out;
  }
  // The last value wins when the key is repeated.
  double number(const std::string& key, double fallback) const {
    const auto v = numbers(key);
    return v.empty() ? fallback : v.back();
  }
  int whole(const std::string& key, int fallback) const {
    const double v = number(key, fallback);
    // '3.0' and '1e2' pass as 3 and 100, '2.5' does not. The bound of 1e6 also keeps the cast to
    // int in range.
    if (v != std::floor(v) || std::abs(v) > 1e6)
      throw unsupported_param{fmt::format("'{}' is not a whole number", key)};
    return static_cast<int>(v);
  }
  std::string text(const std::string& key, const std::string& fallback) const {
    const auto v = texts(key);
    return v.empty() ? fallback : v.back();
  }
  // Takes the literal words only: '1' or 'True' is refused rather than read as a truth value.
  bool flag(const std::string& key, bool fallback) const {
    const std::string t = text(key, fallback ? "true" : "false");
    if (t != "true" && t != "false") throw unsupported_param{fmt::format("'{}' is not true or false", key)};
    return t == "true";
  }
  // A 2-D spatial parameter: `key_h`/`key_w`, else the repeated `key`
  // (one value for both, or height then width).
  void pair(const std::string& prefix, const std::string& key, int fallback, int& h, int& w) const {
    // prefix ends in a dot, so 'convolution_param.' and 'stride' look for
    // 'convolution_param.stride_h' and '_w'. If just one of the two is there, the other axis gets
    // the fallback, and the repeated key is not looked at.
    const std::string hk = prefix + key + "_h", wk = prefix + key + "_w";
    if (has(hk) || has(wk)) {
      h = whole(hk, fallback);
      w = whole(wk, fallback);
      return;
    }
    const auto v = numbers(prefix + key);
    if (v.size() > 2) throw unsupported_param{fmt::format("'{}{}' has more than two values", prefix, key)};
    // With one value, v[0] and v.back() are the same element and both axes get it; with two, the
    // first is the height and the second the width.
    h = v.empty() ? fallback : whole_of(v[0], key);
    w = v.empty() ? fallback : whole_of(v.back(), key);
  }
  // Any parameter under `prefix` outside `known`.
  std::optional<std::string> unknown(const std::string& prefix, std::initializer_list<const char*> known) const {
    // Returns the path of the first parameter that is not expected, so that the layer is refused
    // instead of run with a setting ignored.
    for (const auto& [k, v] : d_.params) {
      if (k.rfind(prefix, 0) != 0) {
        // Other messages: weight fillers and learning rates do not matter
        // at test time.
        if (k.rfind("param.", 0) == 0 || k.rfind("include.", 0) == 0) continue;
        // A parameter of another layer type's message, such as 'pooling_param.pad' on a
        // convolution, is reported too. Other paths outside prefix are skipped.
        const std::string top = k.substr(0, k.find('.'));
        if (top.size() > 6 && top.compare(top.size() - 6, 6, "_param") == 0) return k;
        continue;
      }
      const std::string rest = k.substr(prefix.size());
      bool ok = false;
      // A known name also admits what is nested in it: 'weight_filler' covers
      // 'weight_filler.type'. The dot is needed, or 'pad' would let through any name that starts
      // with it.
      for (const char* n : known) ok = ok || rest == n || rest.rfind(std::string(n) + ".", 0) == 0;
      if (!ok) return k;
    }
    return std::nullopt;
  }

 private:
  // The same limits as whole(), for a value already parsed from a repeated key.
  static int whole_of(double v, const std::string& key) {
    if (v != std::floor(v) || std::abs(v) > 1e6)
      throw unsupported_param{fmt::format("'{}' is not a whole number", key)};
    return static_cast<int>(v);
  }
  // A reference, so the declaration must outlive this object.
  const layer_decl& d_;
};

// Sizes for messages, such as '64 x 3 x 7 x 7'.
std::string blob_shape_text(const cv::Mat& m) {
  std::string s;
  for (int i = 0; i < m.dims; ++i) s += (i ? " x " : "") + std::to_string(m.size[i]);
  return s.empty() ? "none" : s;
}

// Blob i of the loaded layer, or an empty Mat when there is no layer or it has fewer blobs;
// callers decide whether that is an error. A continuous blob is returned as a header sharing
// OpenCV's data. Others are cloned, so that callers can walk the values through one pointer.
cv::Mat blob(const cv::Ptr<cv::dnn::Layer>& l, std::size_t i) {
  if (!l || l->blobs.size() <= i) return {};
  cv::Mat m = l->blobs[i];
  if (m.type() != CV_32F) throw unsupported_param{"weights are not 32-bit floats"};
  return m.isContinuous() ? m : m.clone();
}

// Fills l according to l.kind, which the caller sets. An unexpected parameter is only noted in
// extra and thrown after the switch, so a bad value found within a case is reported ahead of it.
void read(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>& loaded, dnnl_layer& l) {
  const params p(d);
  std::optional<std::string> extra;
  switch (l.kind) {
    case layer_kind::convolution: {
      const std::string c = "convolution_param.";
      extra = p.unknown(c, {"num_output", "bias_term", "pad", "pad_h", "pad_w", "kernel_size",
                            "kernel_h", "kernel_w", "stride", "stride_h", "stride_w", "dilation",
                            "group", "weight_filler", "bias_filler", "engine"});
      // A missing num_output becomes 0 and is refused by the range check below.
      l.conv.outputs = p.whole(c + "num_output", 0);
      l.conv.group = p.whole(c + "group", 1);
      p.pair(c, "kernel", 0, l.conv.kernel_h, l.conv.kernel_w);
      // The square form has its own key, kernel_size, while the _h and _w forms are built on
      // 'kernel'. Without those, the call above has set both to 0, and this one replaces them.
      if (!p.has(c + "kernel_h") && !p.has(c + "kernel_w"))
        p.pair(c, "kernel_size", 0, l.conv.kernel_h, l.conv.kernel_w);
      p.pair(c, "stride", 1, l.conv.stride_h, l.conv.stride_w);
      p.pair(c, "pad", 0, l.conv.pad_h, l.conv.pad_w);
      int dh = 1, dw = 1;
      p.pair(c, "dilation", 1, dh, dw);
      l.conv.dilation_h = dh;
      l.conv.dilation_w = dw;
      // bias_term is accepted but not read: a second blob is what makes a bias, and l.bias stays
      // empty without one.
      l.weights = blob(loaded, 0);
      l.bias = blob(loaded, 1);
      const conv_params& k = l.conv;
      if (k.outputs <= 0 || k.group <= 0 || k.outputs % k.group != 0 || k.kernel_h <= 0 ||
          k.kernel_w <= 0 || k.stride_h <= 0 || k.stride_w <= 0 || k.pad_h < 0 || k.pad_w < 0 ||
          k.dilation_h <= 0 || k.dilation_w <= 0)
        throw unsupported_param{"its convolution parameters are out of range"};
      // size[1], the input channels per group, is not compared, because the declaration does not
      // state it.
      if (l.weights.dims != 4 || l.weights.size[0] != k.outputs || l.weights.size[2] != k.kernel_h ||
          l.weights.size[3] != k.kernel_w)
        throw unsupported_param{fmt::format("its weights ({}) do not have the declared shape",
                                            blob_shape_text(l.weights))};
      if (!l.bias.empty() && static_cast<int>(l.bias.total()) != k.outputs)
        throw unsupported_param{"its bias does not have num_output values"};
      break;
    }
    case layer_kind::relu:
      extra = p.unknown("relu_param.", {"negative_slope", "engine"});
      l.negative_slope = static_cast<float>(p.number("relu_param.negative_slope", 0));
      break;
    case layer_kind::pooling: {
      const std::string c = "pooling_param.";
      extra = p.unknown(c, {"pool", "kernel_size", "kernel_h", "kernel_w", "stride", "stride_h",
                            "stride_w", "pad", "pad_h", "pad_w", "global_pooling", "engine"});
      const std::string kind = p.text(c + "pool", "MAX");
      if (kind != "MAX" && kind != "AVE") throw unsupported_param{fmt::format("pool: {}", kind)};
      // Only MAX and AVE get this far, so false means average.
      l.pool.max = kind == "MAX";
      l.pool.global = p.flag(c + "global_pooling", false);
      if (!p.has(c + "kernel_h") && !p.has(c + "kernel_w"))
        p.pair(c, "kernel_size", 0, l.pool.kernel_h, l.pool.kernel_w);
      else
        p.pair(c, "kernel", 0, l.pool.kernel_h, l.pool.kernel_w);
      p.pair(c, "stride", 1, l.pool.stride_h, l.pool.stride_w);
      p.pair(c, "pad", 0, l.pool.pad_h, l.pool.pad_w);
      const pool_params& k = l.pool;
      // Global pooling takes its window from the input, so its kernel may stay 0. Otherwise the
      // padding must be smaller than the kernel: with kernel 2 and padding 2 the first window
      // would cover positions -2 and -1, all of it padding.
      if ((!k.global && (k.kernel_h <= 0 || k.kernel_w <= 0)) || k.stride_h <= 0 ||
          k.stride_w <= 0 || k.pad_h < 0 || k.pad_w < 0 ||
          (!k.global && (k.pad_h >= k.kernel_h || k.pad_w >= k.kernel_w)))
        throw unsupported_param{"its pooling parameters are out of range"};
      // Caffe drops a last window starting in the padding along both axes
      // when either is padded; on an unpadded axis that can happen only
      // with a kernel smaller than the stride, where OpenCV keeps it.
      if (!k.global && (k.pad_h > 0 || k.pad_w > 0) &&
          ((k.pad_h == 0 && k.kernel_h < k.stride_h) || (k.pad_w == 0 && k.kernel_w < k.stride_w)))
        throw unsupported_param{"padded pooling with a kernel smaller than its stride on an unpadded axis"};
      break;
    }
    case layer_kind::lrn: {
      const std::string c = "lrn_param.";
      extra = p.unknown(c, {"local_size", "alpha", "beta", "k", "norm_region", "engine"});
      const std::string region = p.text(c + "norm_region", "ACROSS_CHANNELS");
      if (region != "ACROSS_CHANNELS" && region != "WITHIN_CHANNEL")
        throw unsupported_param{fmt::format("norm_region {}", region)};
      l.lrn.within_channel = region == "WITHIN_CHANNEL";
      l.lrn.size = p.whole(c + "local_size", 5);
      l.lrn.alpha = static_cast<float>(p.number(c + "alpha", 1));
      l.lrn.beta = static_cast<float>(p.number(c + "beta", 0.75));
      l.lrn.k = static_cast<float>(p.number(c + "k", 1));
      // An odd size puts the same number of neighbours on both sides of the centre.
      if (l.lrn.size <= 0 || l.lrn.size % 2 == 0) throw unsupported_param{"local_size is not odd"};
      // Caffe's within-channel scale is 1 + alpha / size^2 x the sum of
      // squares over the size x size window: k takes no part.
      if (l.lrn.within_channel) l.lrn.k = 1;
      break;
    }
    case layer_kind::inner_product: {
      const std::string c = "inner_product_param.";
      extra = p.unknown(c, {"num_output", "bias_term", "axis", "transpose", "weight_filler",
                            "bias_filler"});
      // The declared axis must be 1, so the weights are one row per output and one column per
      // input value of a batch row. The column count is not checked here, since the declaration
      // does not give it.
      if (p.whole(c + "axis", 1) != 1) throw unsupported_param{"axis other than 1"};
      if (p.flag(c + "transpose", false)) throw unsupported_param{"transpose"};
      l.outputs = p.whole(c + "num_output", 0);
      l.weights = blob(loaded, 0);
      l.bias = blob(loaded, 1);
      if (l.outputs <= 0 || l.weights.dims != 2 || l.weights.rows != l.outputs)
        throw unsupported_param{"its weights do not have the declared shape"};
      if (!l.bias.empty() && static_cast<int>(l.bias.total()) != l.outputs)
        throw unsupported_param{"its bias does not have num_output values"};
      break;
    }
    case layer_kind::softmax:
      extra = p.unknown("softmax_param.", {"axis", "engine"});
      l.axis = p.whole("softmax_param.axis", 1);
      break;
    // extra stays empty, so no parameter makes a dropout layer unsupported; at test time Caffe's
    // dropout passes its input on unchanged.
    case layer_kind::dropout:
      break;
    case layer_kind::concat:
      extra = p.unknown("concat_param.", {"axis", "concat_dim"});
      // axis wins over the older concat_dim. The fallback is evaluated first either way, so a
      // malformed concat_dim is refused even when axis is given.
      l.axis = p.whole("concat_param.axis", p.whole("concat_param.concat_dim", 1));
      break;
    case layer_kind::eltwise: {
      extra = p.unknown("eltwise_param.", {"operation", "coeff", "stable_prod_grad"});
      const std::string op = p.text("eltwise_param.operation", "SUM");
      if (op == "SUM") l.op = eltwise_op::sum;
      else if (op == "PROD") l.op = eltwise_op::prod;
      else if (op == "MAX") l.op = eltwise_op::max;
      else throw unsupported_param{fmt::format("operation {}", op)};
      for (double c : p.numbers("eltwise_param.coeff")) l.coeffs.push_back(static_cast<float>(c));
      // Coefficients are all or nothing: an empty list stands for a plain sum, otherwise coeffs[i]
      // belongs to bottom i.
      if (!l.coeffs.empty() && (l.op != eltwise_op::sum || l.coeffs.size() != d.bottoms.size()))
        throw unsupported_param{"coeff does not give one value per bottom of a SUM"};
      break;
    }
    case layer_kind::batch_norm: {
      // From the stored statistics, as Caffe applies them (OpenCV's own
      // factors may already hold a Scale it fused in).
      extra = p.unknown("batch_norm_param.", {"use_global_stats", "eps", "moving_average_fraction"});
      const float eps = static_cast<float>(p.number("batch_norm_param.eps", 1e-5));
      const cv::Mat mean = blob(loaded, 0), var = blob(loaded, 1), factor = blob(loaded, 2);
      if (mean.empty() || var.total() != mean.total() || factor.total() != 1)
        throw unsupported_param{"its statistics are not mean, variance and one factor"};
      // Caffe stores mean and variance multiplied by a running factor, so both are divided by it.
      // A factor of 0 makes both count as 0 instead of dividing by zero.
      const float f = factor.at<float>(0) == 0 ? 0.f : 1.f / factor.at<float>(0);
      l.scale.create(1, static_cast<int>(mean.total()), CV_32F);
      l.shift.create(1, static_cast<int>(mean.total()), CV_32F);
      for (int c = 0; c < l.scale.cols; ++c) {
        // Rewrites (x - mean) / sqrt(var + eps) as x * scale + shift. Stored mean 20, variance 40
        // and factor 10 give mean 2 and variance 4, so scale is about 0.5 and shift about -1: x =
        // 6 gives 2 in both forms. eps keeps the root above zero for a channel of zero variance.
        const float s = 1.f / std::sqrt(var.ptr<float>()[c] * f + eps);
        l.scale.at<float>(c) = s;
        l.shift.at<float>(c) = -mean.ptr<float>()[c] * f * s;
      }
      break;
    }
    case layer_kind::scale: {
      extra = p.unknown("scale_param.", {"axis", "num_axes", "bias_term", "filler", "bias_filler"});
      // With a second bottom Caffe takes the factors from that blob instead of from stored
      // weights, so the bottoms are counted here as well as after the switch.
      if (p.whole("scale_param.axis", 1) != 1 || p.whole("scale_param.num_axes", 1) != 1 || d.bottoms.size() != 1)
        throw unsupported_param{"scales other than one per channel"};
      const cv::Mat gamma = blob(loaded, 0), beta = blob(loaded, 1);
      if (gamma.empty() || (!beta.empty() && beta.total() != gamma.total()))
        throw unsupported_param{"its factors do not fit"};
      // One row whatever the blob's shape, the same form BatchNorm gets above. The clone keeps
      // later writes to l.scale out of the OpenCV layer's blob.
      l.scale = gamma.reshape(1, 1).clone();
      // Without a bias the shift is zeros, so scale and shift have equal length in either case.
      l.shift = beta.empty() ? cv::Mat::zeros(1, l.scale.cols, CV_32F) : beta.reshape(1, 1).clone();
      break;
    }
    case layer_kind::reshape:
      extra = p.unknown("reshape_param.", {"shape", "axis", "num_axes"});
      // Axis 0 with num_axes -1 means that the listed dimensions replace the whole shape;
      // reshaping just a span of axes is refused.
      if (p.whole("reshape_param.axis", 0) != 0 || p.whole("reshape_param.num_axes", -1) != -1)
        throw unsupported_param{"axis or num_axes"};
      for (double v : p.numbers("reshape_param.shape.dim")) l.shape.push_back(static_cast<int>(v));
      break;
    case layer_kind::flatten:
      extra = p.unknown("flatten_param.", {"axis", "end_axis"});
      l.axis = p.whole("flatten_param.axis", 1);
      // -1 stands for the last axis.
      l.end_axis = p.whole("flatten_param.end_axis", -1);
      break;
    case layer_kind::roi_pooling:
      if (!loaded) throw unsupported_param{"OpenCV holds no such layer"};
      // Kept for both types, whether or not one of the own_ flags below gets set. Unknown
      // parameters do not refuse the layer here: they are not put in extra, they just leave the
      // flag false.
      l.opencv = loaded;
      if (d.type == "ROIPooling" &&
          !p.unknown("roi_pooling_param.", {"pooled_h", "pooled_w", "spatial_scale"})) {
        l.pooled_h = p.whole("roi_pooling_param.pooled_h", 0);
        l.pooled_w = p.whole("roi_pooling_param.pooled_w", 0);
        l.spatial_scale = static_cast<float>(p.number("roi_pooling_param.spatial_scale", 1));
        // A missing pooled_h or pooled_w reads as 0 and leaves the flag false.
        l.own_roi_pooling = l.pooled_h > 0 && l.pooled_w > 0;
      }
      if (d.type == "PSROIPooling" &&
          !p.unknown("psroi_pooling_param.", {"spatial_scale", "output_dim", "group_size"})) {
        const std::string c = "psroi_pooling_param.";
        l.output_dim = p.whole(c + "output_dim", 0);
        l.group_size = p.whole(c + "group_size", 0);
        l.spatial_scale = static_cast<float>(p.number(c + "spatial_scale", 1));
        // Unlike for ROIPooling, spatial_scale has to be declared: the fallback of 1 alone does
        // not set the flag.
        l.own_psroi_pooling = l.output_dim > 0 && l.group_size > 0 && p.has(c + "spatial_scale");
      }
      break;
  }
  if (extra) throw unsupported_param{fmt::format("parameter '{}'", *extra)};
  // Concat and eltwise take any number of bottoms from one up, and region pooling takes two:
  // features and regions. The other kinds read exactly one.
  if (l.kind != layer_kind::concat && l.kind != layer_kind::eltwise &&
      l.kind != layer_kind::roi_pooling && d.bottoms.size() != 1)
    throw unsupported_param{fmt::format("{} bottoms", d.bottoms.size())};
  if (d.tops.size() != 1) throw unsupported_param{fmt::format("{} tops", d.tops.size())};
  if ((l.kind == layer_kind::concat || l.kind == layer_kind::eltwise) && d.bottoms.empty())
    throw unsupported_param{"no bottoms"};
  if (l.kind == layer_kind::roi_pooling && d.bottoms.size() != 2)
    throw unsupported_param{"not two bottoms"};
}

}  // namespace

// Tells about the type name only; read_dnnl_layer can still refuse a layer of a known type for its
// parameters or weights.
bool known_type(const std::string& type) { return kinds().count(type) > 0; }

// Exactly one half of the result is set: the layer, or the name, type and reason of the refusal.
read_result read_dnnl_layer(const layer_decl& decl, const cv::Ptr<cv::dnn::Layer>& loaded) {
  const auto k = kinds().find(decl.type);
  if (k == kinds().end()) return {std::nullopt, unsupported_layer{decl.name, decl.type, "type"}};
  dnnl_layer l;
  l.name = decl.name;
  l.type = decl.type;
  l.kind = k->second;
  l.bottoms = decl.bottoms;
  l.tops = decl.tops;
  try {
    read(decl, loaded, l);
  } catch (const unsupported_param& e) {
    // l is dropped here, with whatever read() had filled in before it threw.
    return {std::nullopt, unsupported_layer{decl.name, decl.type, e.reason}};
  } catch (const cv::Exception& e) {
    return {std::nullopt, unsupported_layer{decl.name, decl.type, e.err}};
  }
  return {std::move(l), std::nullopt};
}

// Output size along one axis, rounded up so that a last partial window counts; the cast to double
// keeps the division from truncating before ceil. Input 6, kernel 3, stride 2, no padding:
// ceil(1.5) + 1 = 3. With padding, a last window that starts at or past the end of the input is
// dropped: input 5, kernel 2, stride 2, padding 1 gives ceil(2.5) + 1 = 4, but 3 * 2 >= 5 + 1, so
// 3.
int caffe_pooled_size(int in, int kernel, int stride, int pad) {
  int out = static_cast<int>(std::ceil(static_cast<double>(in + 2 * pad - kernel) / stride)) + 1;
  if (pad > 0 && (out - 1) * stride >= in + pad) --out;
  return out;
}

// Number of positions window o is averaged over along one axis. Padding counts, but what reaches
// beyond the padded input does not. Input 6, kernel 3, stride 2, no padding: window 0 gives 3,
// while window 2 starts at 4 and gives min(7, 6) - 4 = 2. o must be below caffe_pooled_size for
// the same arguments.
int caffe_average_divisor(int in, int kernel, int stride, int pad, int o) {
  const int start = o * stride - pad;
  return std::min(start + kernel, in + pad) - start;
}

}  // namespace odp::onednn
