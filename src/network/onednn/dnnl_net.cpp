#include "network/onednn/dnnl_net.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <omp.h>
#include <opencv2/core/utils/fp_control_utils.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include "network/proposal_layer.h"
#include "network/roi_pooling.h"

namespace odp::onednn {
namespace {

using dnnl::memory;

constexpr double SMALL_PRODUCT_MACS = 1 << 22;

bool runs_on_rows(layer_kind k) {
  return k == layer_kind::roi_pooling || k == layer_kind::inner_product || k == layer_kind::relu ||
         k == layer_kind::dropout || k == layer_kind::softmax || k == layer_kind::flatten;
}

// OpenCV's layer for `decl`: by its name, or, where OpenCV's importer
// named it after its output (names holding '/'), by its top.
cv::Ptr<cv::dnn::Layer> loaded_layer(cv::dnn::Net& net, const layer_decl& decl) {
  for (const std::string& name : {decl.name, decl.tops.empty() ? decl.name : decl.tops[0]}) {
    const int id = net.getLayerId(name);
    if (id < 0) continue;
    cv::Ptr<cv::dnn::Layer> l = net.getLayer(id);
    if (l && l->type == decl.type) return l;
  }
  return {};
}

// One of OpenCV's layers run on `inputs` into `storage` (kept between
// passes at the largest size seen), as OpenCV's own pass calls it.
std::vector<cv::Mat> run_opencv_layer(cv::dnn::Layer& layer, std::vector<cv::Mat> inputs,
                                      std::vector<cv::Mat>& storage) {
  std::vector<cv::dnn::MatShape> in_shapes, out_shapes, internal_shapes;
  for (const auto& m : inputs) in_shapes.push_back(cv::dnn::shape(m));
  layer.getMemoryShapes(in_shapes, 1, out_shapes, internal_shapes);
  storage.resize(out_shapes.size() + internal_shapes.size());
  const auto view = [](cv::Mat& s, const cv::dnn::MatShape& shape) {
    const std::size_t n = cv::dnn::total(shape);
    if (s.total() < n) s.create(1, static_cast<int>(std::max<std::size_t>(n, 1)), CV_32F);
    return cv::Mat(shape, CV_32F, s.ptr<float>());
  };
  std::vector<cv::Mat> outputs, internals;
  for (std::size_t k = 0; k < out_shapes.size(); ++k) outputs.push_back(view(storage[k], out_shapes[k]));
  for (std::size_t k = 0; k < internal_shapes.size(); ++k)
    internals.push_back(view(storage[out_shapes.size() + k], internal_shapes[k]));
  layer.finalize(cv::InputArrayOfArrays(inputs), cv::OutputArrayOfArrays(outputs));
  layer.forward(inputs, outputs, internals);
  return outputs;
}

cv::Mat rows_of(const cv::Mat& m) { return m.dims <= 2 ? m : m.reshape(1, m.size[0]); }

}  // namespace

struct dnnl_net::head_step {
  dnnl_layer layer;
  std::vector<int> bottoms;
  int top = -1;
  bool relu = false;
  float slope = 0;
  std::optional<dnnl::matmul> matmul;
  memory weights, bias;
  std::vector<cv::Mat> storage;  // the output; in bf16 also the input rows in bfloat16
};

bool processor_has_bf16() {
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto bf16 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
  return (isa & bf16) == bf16;
}

dnnl_net::dnnl_net(std::unique_ptr<dnnl_graph> trunk_graph, network_precision precision)
    : engine_(dnnl::engine::kind::cpu, 0), stream_(engine_), trunk_(std::move(trunk_graph)),
      precision_(precision) {}

dnnl_net::~dnnl_net() = default;

std::variant<std::unique_ptr<dnnl_net>, unsupported_layer> dnnl_net::make(
    const net_decl& def, cv::dnn::Net& trunk_net, cv::dnn::Net& heads_net, const std::string& rois_layer,
    network_precision precision) {
  if (precision == network_precision::bf16 && !processor_has_bf16())
    throw std::runtime_error(
        "the processor has no AVX512_BF16 (as oneDNN finds it), which bf16 needs");
  const auto& layers = def.layers;
  std::size_t p = 0;
  while (p < layers.size() && layers[p].name != rois_layer) ++p;
  if (p == layers.size()) return unsupported_layer{rois_layer, "?", "no such layer"};
  const layer_decl& proposal = layers[p];
  if (proposal.tops.size() != 1 || proposal.tops[0] != "rois")
    return unsupported_layer{proposal.name, proposal.type, "a proposal step with other tops than 'rois'"};

  // The heads: walking back from the outputs over the layers after the proposal step.
  std::set<std::string> needed{"cls_prob", "bbox_pred"};
  std::vector<dnnl_layer> heads;
  for (std::size_t i = layers.size(); i-- > p + 1;) {
    const layer_decl& l = layers[i];
    if (std::none_of(l.tops.begin(), l.tops.end(), [&](const std::string& t) { return needed.count(t) > 0; }))
      continue;
    read_result r = read_dnnl_layer(l, loaded_layer(heads_net, l));
    if (r.unsupported) return *r.unsupported;
    if (!runs_on_rows(r.layer->kind)) return unsupported_layer{l.name, l.type, "in the region heads"};
    needed.erase(l.tops[0]);
    needed.insert(l.bottoms.begin(), l.bottoms.end());
    heads.push_back(std::move(*r.layer));
  }
  std::reverse(heads.begin(), heads.end());
  if (needed.count("rois") == 0) return unsupported_layer{proposal.name, proposal.type, "heads that do not read it"};
  needed.erase("rois");
  if (needed.count("cls_prob") || needed.count("bbox_pred"))
    return unsupported_layer{"cls_prob", "?", "made before the proposal step"};
  const std::vector<std::string> head_blobs(needed.begin(), needed.end());

  // The trunk: what the proposal step and the heads read.
  std::vector<std::string> outputs;
  for (const auto& b : proposal.bottoms)
    if (b != "im_info") outputs.push_back(b);
  outputs.insert(outputs.end(), head_blobs.begin(), head_blobs.end());
  std::set<std::string> want(outputs.begin(), outputs.end());
  std::vector<dnnl_layer> trunk;
  for (std::size_t i = p; i-- > 0;) {
    const layer_decl& l = layers[i];
    if (l.type == "Input") continue;
    if (std::none_of(l.tops.begin(), l.tops.end(), [&](const std::string& t) { return want.count(t) > 0; }))
      continue;
    read_result r = read_dnnl_layer(l, loaded_layer(trunk_net, l));
    if (r.unsupported) return *r.unsupported;
    if (r.layer->kind == layer_kind::roi_pooling)
      return unsupported_layer{l.name, l.type, "before the proposal step"};
    want.erase(l.tops[0]);
    want.insert(l.bottoms.begin(), l.bottoms.end());
    trunk.push_back(std::move(*r.layer));
  }
  std::reverse(trunk.begin(), trunk.end());
  want.erase("data");
  if (!want.empty()) return unsupported_layer{*want.begin(), "input", "a blob the trunk reads besides 'data'"};

  const cv::Ptr<cv::dnn::Layer> proposal_layer_ptr = loaded_layer(trunk_net, proposal);
  if (!dynamic_cast<const proposal_layer*>(proposal_layer_ptr.get()))
    return unsupported_layer{proposal.name, proposal.type, "not the proposal step"};

  std::unique_ptr<dnnl_net> net(
      new dnnl_net(std::make_unique<dnnl_graph>(std::move(trunk), "data", outputs, precision), precision));
  net->trunk_outputs_ = outputs;
  net->proposal_ = proposal_layer_ptr;
  {
    std::size_t k = 0;
    for (const auto& b : proposal.bottoms) net->proposal_inputs_.push_back(b == "im_info" ? -1 : static_cast<int>(k++));
  }
  // Slots of the heads: 0 rois, then the trunk blobs, then each step's top.
  std::map<std::string, int> slot{{"rois", 0}};
  net->slots_ = 1;
  for (const auto& b : head_blobs) slot[b] = net->slots_++;
  net->head_trunk_blobs_ = head_blobs;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    dnnl_layer& l = heads[i];
    if (l.kind == layer_kind::relu && i > 0 && net->heads_.back().relu == false &&
        net->heads_.back().layer.kind == layer_kind::inner_product && l.bottoms[0] == l.tops[0] &&
        net->heads_.back().layer.tops[0] == l.tops[0]) {
      net->heads_.back().relu = true;
      net->heads_.back().slope = l.negative_slope;
      continue;
    }
    head_step s;
    for (const auto& b : l.bottoms) s.bottoms.push_back(slot.at(b));
    s.top = net->slots_++;
    slot[l.tops[0]] = s.top;
    s.layer = std::move(l);
    net->heads_.push_back(std::move(s));
  }
  using dt = memory::data_type;
  const dt compute = precision == network_precision::bf16 ? dt::bf16 : dt::f32;
  for (auto& s : net->heads_) {
    if (s.layer.kind != layer_kind::inner_product) continue;
    const memory::dim n = s.layer.outputs, k = s.layer.weights.cols;
    // The weights as OpenCV holds them (N x K rows), read as K x N columns.
    const memory::desc src({DNNL_RUNTIME_DIM_VAL, k}, compute, memory::format_tag::ab),
        loaded({k, n}, dt::f32, memory::format_tag::ba), w({k, n}, compute, memory::format_tag::ba),
        b({1, n}, dt::f32, memory::format_tag::ab),
        dst({DNNL_RUNTIME_DIM_VAL, n}, dt::f32, memory::format_tag::ab);
    dnnl::primitive_attr attr;
    if (s.relu) {
      dnnl::post_ops po;
      po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, s.slope, 0.f);
      attr.set_post_ops(po);
    }
    const bool bias = !s.layer.bias.empty();
    try {
      const dnnl::matmul::primitive_desc pd(bias ? dnnl::matmul::desc(src, w, b, dst) : dnnl::matmul::desc(src, w, dst),
                                            attr, net->engine_);
      s.matmul.emplace(pd);
    } catch (const dnnl::error& e) {
      return unsupported_layer{s.layer.name, s.layer.type, fmt::format("oneDNN: {}", e.what())};
    }
    s.weights = memory(loaded, net->engine_, s.layer.weights.ptr<float>());
    if (compute == dt::bf16) {
      // Converted once, kept in bfloat16 only.
      memory converted(w, net->engine_);
      dnnl::reorder(s.weights, converted).execute(net->stream_, s.weights, converted);
      net->stream_.wait();
      s.weights = converted;
    }
    if (bias) s.bias = memory(b, net->engine_, s.layer.bias.ptr<float>());
  }
  const auto find_slot = [&](const char* name) { return slot.at(name); };
  net->cls_prob_ = find_slot("cls_prob");
  net->bbox_pred_ = find_slot("bbox_pred");
  return net;
}

detection_rows dnnl_net::forward(const cv::Mat& data, const float im_info[3], int threads) {
  run_trunk(data, threads);
  return run_heads(run_proposals(im_info));
}

const std::vector<cv::Mat>& dnnl_net::run_trunk(const cv::Mat& data, int threads) {
  omp_set_num_threads(std::max(1, threads));
  try {
    trunk_out_ = &trunk_->run(data);
  } catch (const dnnl::error& e) {
    throw std::runtime_error(fmt::format("oneDNN failed to run the trunk: {}", e.what()));
  }
  return *trunk_out_;
}

cv::Mat dnnl_net::run_proposals(const float im_info[3]) {
  if (!trunk_out_) throw std::logic_error("dnnl_net::run_proposals before run_trunk");
  const std::vector<cv::Mat>& trunk = *trunk_out_;
  std::vector<cv::Mat> proposal_inputs;
  const cv::Mat info = cv::Mat(1, 3, CV_32F, const_cast<float*>(im_info)).clone();
  for (int k : proposal_inputs_) proposal_inputs.push_back(k < 0 ? info : trunk[static_cast<std::size_t>(k)]);
  const cv::Mat rois_all = rows_of(run_opencv_layer(*proposal_, proposal_inputs, proposal_storage_).at(0));
  const auto* step = dynamic_cast<const proposal_layer*>(proposal_.get());
  const int real = std::min(step->real_rows(), rois_all.rows);
  return real > 0 ? rois_all.rowRange(0, real) : cv::Mat(0, 5, CV_32F);
}

detection_rows dnnl_net::run_heads(const cv::Mat& rois) {
  if (!trunk_out_) throw std::logic_error("dnnl_net::run_heads before run_trunk");
  const std::vector<cv::Mat>& trunk = *trunk_out_;
  const int real = rois.rows;
  head_macs_ = 0;
  if (real == 0) {
    // No proposal: empty rows of the widths of the heads' last inner products.
    std::map<int, int> width;
    for (const auto& s : heads_) {
      if (s.layer.kind == layer_kind::inner_product) width[s.top] = s.layer.outputs;
      else if (!s.bottoms.empty() && width.count(s.bottoms[0])) width[s.top] = width[s.bottoms[0]];
    }
    const auto cols = [&](int slot) { return cv::Mat(0, width.count(slot) ? width[slot] : 0, CV_32F); };
    return {rois, cols(cls_prob_), cols(bbox_pred_)};
  }

  std::vector<cv::Mat> slots(static_cast<std::size_t>(slots_));
  slots[0] = rois;
  for (std::size_t i = 0; i < head_trunk_blobs_.size(); ++i)
    slots[i + 1] = trunk[trunk_outputs_.size() - head_trunk_blobs_.size() + i];
  const cv::details::FPDenormalsIgnoreHintScope flush_denormals;
  for (auto& s : heads_) {
    const cv::Mat& in = slots[static_cast<std::size_t>(s.bottoms[0])];
    cv::Mat out;
    switch (s.layer.kind) {
      case layer_kind::roi_pooling: {
        if (s.layer.own_roi_pooling) {
          const cv::Mat& features = slots[static_cast<std::size_t>(s.bottoms[0])];
          const cv::Mat regions = rows_of(slots[static_cast<std::size_t>(s.bottoms[1])]);
          if (features.dims != 4)
            throw std::runtime_error(fmt::format("layer '{}' ({}): the features have {} axes, not 4",
                                                 s.layer.name, s.layer.type, features.dims));
          // Over storage kept from pass to pass.
          if (s.storage.empty()) s.storage.resize(1);
          const int shape[] = {regions.rows, features.size[1], s.layer.pooled_h, s.layer.pooled_w};
          const std::size_t n = static_cast<std::size_t>(shape[0]) * shape[1] * shape[2] * shape[3];
          if (s.storage[0].total() < n) s.storage[0].create(1, static_cast<int>(std::max<std::size_t>(n, 1)), CV_32F);
          out = cv::Mat(4, shape, CV_32F, s.storage[0].ptr<float>());
          try {
            roi_max_pool(features, regions, s.layer.pooled_h, s.layer.pooled_w, s.layer.spatial_scale, out);
          } catch (const std::invalid_argument& e) {
            throw std::runtime_error(fmt::format("layer '{}' ({}): {}", s.layer.name, s.layer.type, e.what()));
          }
          break;
        }
        std::vector<cv::Mat> inputs;
        for (int b : s.bottoms) inputs.push_back(slots[static_cast<std::size_t>(b)]);
        out = run_opencv_layer(*s.layer.opencv, inputs, s.storage).at(0);
        break;
      }
      case layer_kind::inner_product: {
        const cv::Mat src = rows_of(in);
        if (!src.isContinuous() || src.cols != s.layer.weights.cols)
          throw std::runtime_error(fmt::format("layer '{}' ({}): {} values per row, the weights want {}",
                                               s.layer.name, s.layer.type, src.cols, s.layer.weights.cols));
        if (s.storage.empty()) s.storage.resize(2);
        const int n = s.layer.outputs;
        if (s.storage[0].total() < static_cast<std::size_t>(src.rows) * n) s.storage[0].create(src.rows, n, CV_32F);
        out = cv::Mat(src.rows, n, CV_32F, s.storage[0].ptr<float>());
        const memory::desc src_md({src.rows, src.cols}, memory::data_type::f32, memory::format_tag::ab),
            dst_md({src.rows, n}, memory::data_type::f32, memory::format_tag::ab);
        memory rows(src_md, engine_, const_cast<float*>(src.ptr<float>()));
        // A small product runs on one thread: waking the others costs more.
        const double macs = static_cast<double>(src.rows) * src.cols * n;
        const int threads = omp_get_max_threads();
        if (macs < SMALL_PRODUCT_MACS) omp_set_num_threads(1);
        if (precision_ == network_precision::bf16) {
          // The rows in bfloat16, in storage kept from pass to pass (the
          // reorder itself comes from oneDNN's primitive cache).
          cv::Mat& half = s.storage[1];
          if (half.total() < src.total()) half.create(1, static_cast<int>(src.total()), CV_16U);
          memory converted({{src.rows, src.cols}, memory::data_type::bf16, memory::format_tag::ab}, engine_,
                           half.ptr<std::uint16_t>());
          dnnl::reorder(rows, converted).execute(stream_, rows, converted);
          rows = converted;
        }
        std::unordered_map<int, memory> args{{DNNL_ARG_SRC, rows},
                                             {DNNL_ARG_WEIGHTS, s.weights},
                                             {DNNL_ARG_DST, memory(dst_md, engine_, out.ptr<float>())}};
        if (!s.layer.bias.empty()) args[DNNL_ARG_BIAS] = s.bias;
        s.matmul->execute(stream_, args);
        stream_.wait();
        omp_set_num_threads(threads);
        head_macs_ += static_cast<double>(src.rows) * src.cols * n;
        break;
      }
      case layer_kind::relu: {
        if (s.storage.empty()) s.storage.resize(1);
        in.copyTo(s.storage[0]);
        out = s.storage[0];
        const float slope = s.layer.negative_slope;
        float* v = out.ptr<float>();
        for (std::size_t k = 0, n = out.total(); k < n; ++k)
          if (v[k] < 0) v[k] *= slope;
        break;
      }
      case layer_kind::dropout:
        out = in;
        break;
      case layer_kind::flatten:
        if (s.layer.axis != 1 || (s.layer.end_axis != -1 && s.layer.end_axis != in.dims - 1))
          throw std::runtime_error(fmt::format("layer '{}' (Flatten): only axis 1 to the last", s.layer.name));
        out = rows_of(in.isContinuous() ? in : in.clone());
        break;
      case layer_kind::softmax: {
        const int axis = s.layer.axis < 0 ? s.layer.axis + in.dims : s.layer.axis;
        if (axis != 1 || in.dims < 2)
          throw std::runtime_error(fmt::format("layer '{}' (Softmax): only axis 1 on the regions", s.layer.name));
        if (s.storage.empty()) s.storage.resize(1);
        in.copyTo(s.storage[0]);
        out = s.storage[0];
        const std::size_t outer = static_cast<std::size_t>(in.size[0]), ch = static_cast<std::size_t>(in.size[1]);
        const std::size_t inner = in.total() / (outer * ch);
        float* v = out.ptr<float>();
        for (std::size_t o = 0; o < outer; ++o)
          for (std::size_t i = 0; i < inner; ++i) {
            float* base = v + o * ch * inner + i;
            float mx = base[0];
            for (std::size_t c = 1; c < ch; ++c) mx = std::max(mx, base[c * inner]);
            float sum = 0;
            for (std::size_t c = 0; c < ch; ++c) sum += base[c * inner] = std::exp(base[c * inner] - mx);
            for (std::size_t c = 0; c < ch; ++c) base[c * inner] /= sum;
          }
        break;
      }
      default:
        throw std::logic_error("dnnl_net: a layer kind the heads do not run");
    }
    slots[static_cast<std::size_t>(s.top)] = out;
  }
  return {rois, rows_of(slots[static_cast<std::size_t>(cls_prob_)]),
          rows_of(slots[static_cast<std::size_t>(bbox_pred_)])};
}

}  // namespace odp::onednn
