// InnerProduct on the regions' rows in int8: the rows quantised to u8 (an
// input that cannot be negative) or s8 on each pass, one matrix product
// with the s8 weights (a scale per output, quantised once when the step is
// made) summing in s32, scaled back to fp32 with the bias, and a folded
// ReLU as its post-op. The output is fp32: the layers after it in the
// heads (dropout, softmax, the outputs) read fp32.
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <omp.h>

#include "network/onednn/layers/layer_kinds.h"

namespace odp::onednn {

using dnnl::memory;
using tag = memory::format_tag;
using dt = memory::data_type;

namespace {

// A product smaller than this runs on one thread: waking the others costs
// more (an 8-bit dot-product instruction does four times the multiply-adds
// of an fp32 one, hence four times the fp32 step's bound).
constexpr double SMALL_PRODUCT_MACS = 1 << 24;

class int8_inner_product_step : public row_step {
 public:
  int8_inner_product_step(parsed_layer& l, const row_setup& s);
  cv::Mat run(const std::vector<cv::Mat>& in, double& macs) override;
  int columns(int) const override { return static_cast<int>(n_); }

 private:
  dnnl::matmul& product_for(int threads);

  std::string name_, type_;
  int axis_;
  const dnnl::engine& engine_;
  dnnl::stream& stream_;
  memory::dim n_, k_;
  float src_scale_;
  dt src_type_;
  std::optional<dnnl::matmul::desc> desc_;
  dnnl::primitive_attr attr_;
  std::vector<std::pair<int, dnnl::matmul>> products_;
  memory weights_, bias_;
  std::vector<float> bias_values_;
  cv::Mat out_, quantised_;  // the output; the input rows in 8 bits
};

int8_inner_product_step::int8_inner_product_step(parsed_layer& l, const row_setup& s)
    : name_(l.name), type_(l.type), axis_(l.axis), engine_(s.engine), stream_(s.stream), n_(l.outputs),
      k_(l.weights.cols), src_scale_(l.int8->src_scale), src_type_(l.int8->src_unsigned ? dt::u8 : dt::s8),
      bias_values_(l.int8->bias) {
  const int8_layer& q = *l.int8;
  const memory::desc src({DNNL_RUNTIME_DIM_VAL, k_}, src_type_, tag::ab), loaded({k_, n_}, dt::f32, tag::ba),
      w({k_, n_}, dt::s8, tag::ba), b({1, n_}, dt::f32, tag::ab), dst({DNNL_RUNTIME_DIM_VAL, n_}, dt::f32, tag::ab);
  attr_.set_output_scales(1 << 1, q.output_scales());
  if (l.relu_after) {
    dnnl::post_ops po;
    po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, l.relu_slope, 0.f);
    attr_.set_post_ops(po);
  }
  const bool bias = !bias_values_.empty();
  desc_.emplace(bias ? dnnl::matmul::desc(src, w, b, dst) : dnnl::matmul::desc(src, w, dst));
  product_for(omp_get_max_threads());
  // The weights as OpenCV holds them (N x K rows), read as K x N columns,
  // quantised once with a scale per column.
  memory fp32(loaded, engine_, l.weights.ptr<float>());
  weights_ = memory(w, engine_);
  dnnl::primitive_attr wq;
  wq.set_output_scales(1 << 1, q.weight_scales);
  dnnl::reorder(dnnl::reorder::primitive_desc(fp32, weights_, wq)).execute(stream_, fp32, weights_);
  stream_.wait();
  if (bias) bias_ = memory(b, engine_, bias_values_.data());
}

dnnl::matmul& int8_inner_product_step::product_for(int threads) {
  return matmul_on_threads(products_, *desc_, attr_, engine_, threads);
}

cv::Mat int8_inner_product_step::run(const std::vector<cv::Mat>& in, double& macs) {
  const cv::Mat& whole = in.at(0);
  // Caffe's axis: the axes before it count the rows.
  const std::size_t axis = first_value_axis(axis_, static_cast<std::size_t>(whole.dims));
  if (axis == 0 || axis == static_cast<std::size_t>(whole.dims) || !whole.isContinuous() || whole.type() != CV_32F)
    throw std::runtime_error(fmt::format("layer '{}' ({}): axis {} on {} axes", name_, type_, axis_, whole.dims));
  int leading = 1;
  for (std::size_t a = 0; a < axis; ++a) leading *= whole.size[static_cast<int>(a)];
  const cv::Mat src = whole.reshape(1, leading);
  if (src.cols != k_)
    throw std::runtime_error(
        fmt::format("layer '{}' ({}): {} values per row, the weights want {}", name_, type_, src.cols, k_));
  const int n = static_cast<int>(n_);
  cv::Mat out(src.rows, n, CV_32F, kept_storage(out_, static_cast<std::size_t>(src.rows) * n));
  const double work = static_cast<double>(src.rows) * src.cols * n;
  const int threads = omp_get_max_threads();
  const int use = work < SMALL_PRODUCT_MACS ? 1 : threads;
  dnnl::matmul& product = product_for(use);
  omp_set_num_threads(use);
  // The rows in 8 bits, in storage kept from pass to pass.
  if (quantised_.total() < src.total()) quantised_.create(1, static_cast<int>(src.total()), CV_8U);
  memory rows({{src.rows, src.cols}, dt::f32, tag::ab}, engine_, const_cast<float*>(src.ptr<float>()));
  memory q8({{src.rows, src.cols}, src_type_, tag::ab}, engine_, quantised_.ptr());
  dnnl::primitive_attr scale;
  scale.set_output_scales(0, {src_scale_});
  dnnl::reorder(dnnl::reorder::primitive_desc(rows, q8, scale)).execute(stream_, rows, q8);
  std::unordered_map<int, memory> args{
      {DNNL_ARG_SRC, q8},
      {DNNL_ARG_WEIGHTS, weights_},
      {DNNL_ARG_DST, memory({{src.rows, n}, dt::f32, tag::ab}, engine_, out.ptr<float>())}};
  if (!bias_values_.empty()) args[DNNL_ARG_BIAS] = bias_;
  product.execute(stream_, args);
  stream_.wait();
  omp_set_num_threads(threads);
  macs += work;
  if (axis == 1) return out;
  std::vector<int> shape(whole.size.p, whole.size.p + axis);
  shape.push_back(n);
  return cv::Mat(shape, CV_32F, out.ptr<float>());
}

}  // namespace

std::unique_ptr<row_step> int8_inner_product_rows(parsed_layer& l, const row_setup& s) {
  if (!l.int8) throw std::logic_error(fmt::format("layer '{}': an int8 step without an int8 description", l.name));
  return std::make_unique<int8_inner_product_step>(l, s);
}

}  // namespace odp::onednn
