// InnerProduct: in a sequence the inner-product primitive; on the regions'
// rows one matrix product over all rows (the row count a run-time
// dimension, so that one primitive per thread count serves every pass,
// where the inner-product primitive would be made per row count), with a
// ReLU folded in as its post-op. The two round differently, so each keeps
// its own: the sequences' results and the rows' results stay as they were.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <list>
#include <stdexcept>

#include <fmt/format.h>
#include <omp.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;
using tag = memory::format_tag;
using dt = memory::data_type;

void parse_inner_product(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>& loaded, parsed_layer& l) {
  const layer_params p(d);
  const std::string c = "inner_product_param.";
  l.axis = p.whole(c + "axis", 1);
  if (p.flag(c + "transpose", false)) throw refused{refusal::parameter, "transpose"};
  l.outputs = p.whole(c + "num_output", 0);
  l.weights = loaded_blob(loaded, 0);
  l.bias = loaded_blob(loaded, 1);
  // N x K, as OpenCV's layer holds it, from the file's N x K or legacy
  // 1 x 1 x N x K.
  if (l.outputs > 0 && !l.weights.empty() && l.weights.total() % static_cast<std::size_t>(l.outputs) == 0)
    l.weights = l.weights.reshape(1, l.outputs);
  if (l.outputs <= 0 || l.weights.dims != 2 || l.weights.rows != l.outputs)
    throw refused{refusal::weights, "its weights do not have the declared shape"};
  if (!l.bias.empty() && static_cast<int>(l.bias.total()) != l.outputs)
    throw refused{refusal::weights, "its bias does not have num_output values"};
  l.inputs = l.weights.cols;
  p.only(c, {"num_output", "bias_term", "axis", "transpose", "weight_filler", "bias_filler"});
}

// Axis 1 of N x C x H x W: N rows of C x H x W values.
std::size_t first_value_axis(int axis, std::size_t axes) {
  const long a = axis < 0 ? axis + static_cast<long>(axes) : axis;
  if (a < 0 || a >= static_cast<long>(axes)) return axes;
  return static_cast<std::size_t>(a);
}

dnnl::matmul& matmul_on_threads(std::vector<std::pair<int, dnnl::matmul>>& made, const dnnl::matmul::desc& desc,
                                const dnnl::primitive_attr& attr, const dnnl::engine& engine, int threads) {
  for (auto& [n, m] : made)
    if (n == threads) return m;
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  try {
    made.emplace_back(threads, dnnl::matmul(dnnl::matmul::primitive_desc(desc, attr, engine)));
  } catch (...) {
    omp_set_num_threads(before);
    throw;
  }
  omp_set_num_threads(before);
  return made.back().second;
}

void build_inner_product(step_builder& b) {
  const parsed_layer& l = b.layer();
  const memory::dims src_dims = b.input_dims();
  const std::size_t axis = first_value_axis(l.axis, src_dims.size());
  if (axis == src_dims.size()) throw b.fail(fmt::format("axis {} out of range", l.axis));
  memory::dim rows = 1, cols = 1;
  for (std::size_t a = 0; a < src_dims.size(); ++a) (a < axis ? rows : cols) *= src_dims[a];
  if (cols != b.weight_inputs())
    throw b.fail(fmt::format("{} values per row, the weights want {}", cols, b.weight_inputs()));
  const int src_buf = b.buffer_in_layout(0, plain(src_dims, b.compute()));
  const memory::desc src2 = plain({rows, cols}, b.compute()), w_any({l.outputs, cols}, b.compute(), tag::any),
      bias_md({l.outputs}, dt::f32, tag::a), dst_md = plain({rows, l.outputs}, b.compute());
  const bool bias = !l.bias.empty();
  const auto fwd = dnnl::prop_kind::forward_inference;
  dnnl::primitive_attr attr;
  if (l.relu_after) {
    dnnl::post_ops po;
    po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, l.relu_slope, 0.f);
    attr.set_post_ops(po);
  }
  const dnnl::inner_product_forward::primitive_desc pd(
      bias ? dnnl::inner_product_forward::desc(fwd, src2, w_any, bias_md, dst_md)
           : dnnl::inner_product_forward::desc(fwd, src2, w_any, dst_md),
      attr, b.engine());
  memory src_rows = b.over(pd.src_desc(), src_buf);
  memory w = b.weights(pd.weights_desc());
  memory dst = b.make(pd.dst_desc());
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src_rows}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst}};
  if (bias) args[DNNL_ARG_BIAS] = memory(bias_md, b.engine(), const_cast<float*>(l.bias.ptr<float>()));
  b.add(dnnl::inner_product_forward(pd), std::move(args));
  if (axis != 1) {
    // The axes before `axis`, then the outputs.
    memory::dims out(src_dims.begin(), src_dims.begin() + static_cast<std::ptrdiff_t>(axis));
    out.push_back(l.outputs);
    b.describe_output(plain(out, b.compute()));
  }
  b.add_macs(static_cast<double>(rows) * cols * l.outputs);
}

namespace {

// A product smaller than this runs on one thread: waking the others costs more.
constexpr double SMALL_PRODUCT_MACS = 1 << 22;
// A larger one runs as blocks of this many output columns, each block on
// one thread, the blocks shared out among the threads: every output is
// summed in the same order whatever the thread count (a matrix product on
// several threads may split the sums between them), so that one network
// gives the same values on any share of the processors.
constexpr int PRODUCT_BLOCK_COLUMNS = 256;

class inner_product_step : public row_step {
 public:
  inner_product_step(parsed_layer& l, const row_setup& s);
  cv::Mat run(const std::vector<cv::Mat>& in, double& macs) override;
  int columns(int) const override { return n_; }

 private:
  // The matrix product made for `threads` OpenMP threads (made on first
  // use; a primitive runs on the threads it was made for).
  dnnl::matmul& product_for(int threads);
  // The product of `rows` by output-column blocks (PRODUCT_BLOCK_COLUMNS)
  // on up to `threads` threads, each block on one thread, into `out`.
  void run_blocks(const memory& rows, cv::Mat& out, int threads);
  // The one-thread product of all rows by `width` columns of the weights,
  // writing into rows of n_ values (made on first use).
  dnnl::matmul& block_product(int width);

  std::string name_, type_;
  int axis_;
  const dnnl::engine& engine_;
  dnnl::stream& stream_;
  bool bf16_;
  memory::dim n_, k_;
  bool has_bias_;
  std::optional<dnnl::matmul::desc> desc_;
  dnnl::primitive_attr attr_;
  std::vector<std::pair<int, dnnl::matmul>> products_;
  std::list<std::pair<int, dnnl::matmul>> block_products_;  // by block width (held in place)
  memory weights_, bias_;
  cv::Mat kept_weights_, kept_bias_;  // OpenCV's, which weights_ and bias_ may view
  cv::Mat out_, half_;                // the output; in bf16 the input rows in bfloat16
};

inner_product_step::inner_product_step(parsed_layer& l, const row_setup& s)
    : name_(l.name), type_(l.type), axis_(l.axis), engine_(s.engine), stream_(s.stream),
      bf16_(s.precision == network_precision::bf16), n_(l.outputs), k_(l.weights.empty() ? l.inputs : l.weights.cols),
      has_bias_(!l.bias.empty()),
      kept_weights_(l.weights), kept_bias_(l.bias) {
  const dt compute = bf16_ ? dt::bf16 : dt::f32;
  // The weights as OpenCV holds them (N x K rows), read as K x N columns.
  const memory::desc src({DNNL_RUNTIME_DIM_VAL, k_}, compute, tag::ab), loaded({k_, n_}, dt::f32, tag::ba),
      w({k_, n_}, compute, tag::ba), b({1, n_}, dt::f32, tag::ab), dst({DNNL_RUNTIME_DIM_VAL, n_}, dt::f32, tag::ab);
  if (l.relu_after) {
    dnnl::post_ops po;
    po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, l.relu_slope, 0.f);
    attr_.set_post_ops(po);
  }
  desc_.emplace(has_bias_ ? dnnl::matmul::desc(src, w, b, dst) : dnnl::matmul::desc(src, w, dst));
  product_for(omp_get_max_threads());
  weights_ = memory(loaded, engine_, kept_weights_.ptr<float>());
  if (bf16_) {
    // Converted once, kept in bfloat16 only (in the store, when there is
    // one, for every executor of the network).
    const auto convert = [&] {
      // A layer whose single-precision weights went holds them in the store.
      if (kept_weights_.empty())
        throw std::logic_error(fmt::format("layer '{}' ({}): no weights to convert", name_, type_));
      memory converted(w, engine_);
      dnnl::reorder(weights_, converted).execute(stream_, weights_, converted);
      stream_.wait();
      return converted;
    };
    weights_ = s.weights ? s.weights->get(name_, w, convert) : convert();
    kept_weights_.release();
    l.weights.release();
  }
  if (has_bias_) bias_ = memory(b, engine_, kept_bias_.ptr<float>());
}

dnnl::matmul& inner_product_step::block_product(int width) {
  for (auto& [w, m] : block_products_)
    if (w == width) return m;
  const dt compute = bf16_ ? dt::bf16 : dt::f32;
  const memory::desc src({DNNL_RUNTIME_DIM_VAL, k_}, compute, tag::ab), w({k_, width}, compute, tag::ba),
      b({1, width}, dt::f32, tag::ab), dst({DNNL_RUNTIME_DIM_VAL, width}, dt::f32, memory::dims{n_, 1});
  const int before = omp_get_max_threads();
  omp_set_num_threads(1);
  try {
    const auto desc = has_bias_ ? dnnl::matmul::desc(src, w, b, dst) : dnnl::matmul::desc(src, w, dst);
    block_products_.emplace_back(width, dnnl::matmul(dnnl::matmul::primitive_desc(desc, attr_, engine_)));
  } catch (...) {
    omp_set_num_threads(before);
    throw;
  }
  omp_set_num_threads(before);
  return block_products_.back().second;
}

void inner_product_step::run_blocks(const memory& rows, cv::Mat& out, int threads) {
  const int n = static_cast<int>(n_), blocks = (n + PRODUCT_BLOCK_COLUMNS - 1) / PRODUCT_BLOCK_COLUMNS;
  const int last = n - (blocks - 1) * PRODUCT_BLOCK_COLUMNS;
  // Made before the threads start; each block runs inside the parallel
  // loop, where oneDNN runs it on the calling thread alone.
  dnnl::matmul& full = block_product(PRODUCT_BLOCK_COLUMNS);
  dnnl::matmul& tail = block_product(last);
  const std::size_t element = bf16_ ? 2 : 4;
  auto* weights = static_cast<char*>(weights_.get_data_handle());
  auto* bias = has_bias_ ? static_cast<float*>(bias_.get_data_handle()) : nullptr;
  const memory::dim m = out.rows;
  std::exception_ptr error;
#pragma omp parallel for num_threads(std::max(1, std::min(threads, blocks))) schedule(static)
  for (int k = 0; k < blocks; ++k) {
    try {
      const int width = k + 1 < blocks ? PRODUCT_BLOCK_COLUMNS : last;
      const memory::dim first = static_cast<memory::dim>(k) * PRODUCT_BLOCK_COLUMNS;
      dnnl::stream stream(engine_);
      const dt compute = bf16_ ? dt::bf16 : dt::f32;
      std::unordered_map<int, memory> args{
          {DNNL_ARG_SRC, rows},
          {DNNL_ARG_WEIGHTS, memory({{k_, width}, compute, tag::ba}, engine_, weights + first * k_ * element)},
          {DNNL_ARG_DST, memory({{m, width}, dt::f32, memory::dims{n_, 1}}, engine_, out.ptr<float>() + first)}};
      if (bias) args[DNNL_ARG_BIAS] = memory({{1, width}, dt::f32, tag::ab}, engine_, bias + first);
      (width == PRODUCT_BLOCK_COLUMNS ? full : tail).execute(stream, args);
      stream.wait();
    } catch (...) {
#pragma omp critical(inner_product_blocks)
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

dnnl::matmul& inner_product_step::product_for(int threads) {
  return matmul_on_threads(products_, *desc_, attr_, engine_, threads);
}

cv::Mat inner_product_step::run(const std::vector<cv::Mat>& in, double& macs) {
  // The rows: the axes before `axis` (the regions and, past axis 1, more).
  const cv::Mat& whole = in.at(0);
  const std::size_t axis = first_value_axis(axis_, static_cast<std::size_t>(whole.dims));
  if (axis == 0 || axis == static_cast<std::size_t>(whole.dims) || !whole.isContinuous())
    throw std::runtime_error(fmt::format("layer '{}' ({}): axis {} on {} axes", name_, type_, axis_, whole.dims));
  int leading = 1;
  for (std::size_t a = 0; a < axis; ++a) leading *= whole.size[static_cast<int>(a)];
  const cv::Mat src = whole.reshape(1, leading);
  if (src.cols != k_)
    throw std::runtime_error(
        fmt::format("layer '{}' ({}): {} values per row, the weights want {}", name_, type_, src.cols, k_));
  const int n = static_cast<int>(n_);
  cv::Mat out(src.rows, n, CV_32F, kept_storage(out_, static_cast<std::size_t>(src.rows) * n));
  const memory::desc src_md({src.rows, src.cols}, dt::f32, tag::ab), dst_md({src.rows, n}, dt::f32, tag::ab);
  memory rows(src_md, engine_, const_cast<float*>(src.ptr<float>()));
  const double work = static_cast<double>(src.rows) * src.cols * n;
  const int threads = omp_get_max_threads();
  const int use = work < SMALL_PRODUCT_MACS ? 1 : threads;
  omp_set_num_threads(use);
  if (bf16_) {
    // The rows in bfloat16, in storage kept from pass to pass (the
    // reorder itself comes from oneDNN's primitive cache).
    if (half_.total() < src.total()) half_.create(1, static_cast<int>(src.total()), CV_16U);
    memory converted({{src.rows, src.cols}, dt::bf16, tag::ab}, engine_, half_.ptr<std::uint16_t>());
    dnnl::reorder(rows, converted).execute(stream_, rows, converted);
    rows = converted;
  }
  if (work < SMALL_PRODUCT_MACS) {
    std::unordered_map<int, memory> args{
        {DNNL_ARG_SRC, rows}, {DNNL_ARG_WEIGHTS, weights_}, {DNNL_ARG_DST, memory(dst_md, engine_, out.ptr<float>())}};
    if (has_bias_) args[DNNL_ARG_BIAS] = bias_;
    product_for(use).execute(stream_, args);
    stream_.wait();
  } else {
    run_blocks(rows, out, threads);
  }
  omp_set_num_threads(threads);
  macs += work;
  if (axis == 1) return out;
  std::vector<int> shape(whole.size.p, whole.size.p + axis);
  shape.push_back(n);
  return cv::Mat(shape, CV_32F, out.ptr<float>());
}

}  // namespace

std::unique_ptr<row_step> inner_product_rows(parsed_layer& l, const row_setup& s) {
  return std::make_unique<inner_product_step>(l, s);
}

}  // namespace odp::onednn
