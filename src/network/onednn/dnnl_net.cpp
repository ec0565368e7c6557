/*
 * Runs a region-based detection network in three stages: a trunk graph on oneDNN, the proposal
 * step as an OpenCV layer, and heads on oneDNN, either as one graph or as a list of steps. make
 * splits the definition by data flow, reads the weights and prepares the primitives, or returns
 * the reason it cannot. A pass calls run_trunk, run_proposals and run_heads in that order, as
 * forward does; the last two read the trunk's result through trunk_out_ and throw if it is not
 * set. Head steps pass matrices to one another through numbered slots. Buffers are kept between
 * passes and results may point into them, so a later pass can overwrite earlier results.
 */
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

#include "network/onednn/dnnl_heads_graph.h"
#include "network/onednn/region_pooling_step.h"
#include "network/proposal_layer.h"

namespace odp::onednn {
namespace {

using dnnl::memory;

// Multiply-adds (rows x inputs x outputs) below which run_heads uses one thread: 4,194,304. With
// 4096 inputs and 21 outputs, 10 rows make 860,160 and run on one thread, while 300 rows make
// 25,804,800 and use the full count.
constexpr double SMALL_PRODUCT_MACS = 1 << 22;

// make runs the heads as steps when this holds for all of them; a single other kind, such as a
// convolution, sends them to the graph instead. The kinds listed here must stay in line with the
// cases of the switch in run_heads, whose default throws.
bool runs_on_rows(layer_kind k) {
  return k == layer_kind::roi_pooling || k == layer_kind::inner_product || k == layer_kind::relu ||
         k == layer_kind::dropout || k == layer_kind::softmax || k == layer_kind::flatten;
}

// OpenCV's layer for `decl`: by its name, or, where OpenCV's importer
// named it after its output (names holding '/'), by its top.
cv::Ptr<cv::dnn::Layer> loaded_layer(cv::dnn::Net& net, const layer_decl& decl) {
  // A layer without tops tries its own name twice, which keeps tops[0] from being read on an empty
  // list.
  for (const std::string& name : {decl.name, decl.tops.empty() ? decl.name : decl.tops[0]}) {
    const int id = net.getLayerId(name);
    if (id < 0) continue;
    cv::Ptr<cv::dnn::Layer> l = net.getLayer(id);
    // A matching name is not enough: the top's name may belong to a layer of another type, whose
    // weights would then be read wrongly.
    if (l && l->type == decl.type) return l;
  }
  // Null is a valid answer here, since read_dnnl_layer accepts it for layers without weights.
  return {};
}

// The same from `first`, else from `second` (OpenCV's cut network holds a
// trunk layer written after the proposal step among the heads).
cv::Ptr<cv::dnn::Layer> loaded_layer(cv::dnn::Net& first, cv::dnn::Net& second, const layer_decl& decl) {
  // The order of the two networks matters when both hold the layer: make passes heads_net first
  // for heads and trunk_net first for the trunk.
  cv::Ptr<cv::dnn::Layer> l = loaded_layer(first, decl);
  return l ? l : loaded_layer(second, decl);
}

// Why a layer on the pooled regions would mix the regions, or nullptr.
const char* across_regions(const dnnl_layer& l) {
  // For a reshape the first dim decides: 0 copies the region count and -1 infers it, so {0, 84}
  // passes, while {1, 84} would force the regions into one row and is refused.
  const bool first_axis =
      l.axis == 0 || (l.kind == layer_kind::reshape && !l.shape.empty() && l.shape[0] != 0 && l.shape[0] != -1);
  switch (l.kind) {
    case layer_kind::softmax:
    case layer_kind::concat:
    case layer_kind::flatten:
    case layer_kind::reshape:
      return first_axis ? "across the regions (axis 0)" : nullptr;
    default:
      return nullptr;
  }
}

// One of OpenCV's layers run on `inputs` into `storage` (kept between
// passes at the largest size seen), as OpenCV's own pass calls it.
std::vector<cv::Mat> run_opencv_layer(cv::dnn::Layer& layer, std::vector<cv::Mat> inputs,
                                      std::vector<cv::Mat>& storage) {
  std::vector<cv::dnn::MatShape> in_shapes, out_shapes, internal_shapes;
  for (const auto& m : inputs) in_shapes.push_back(cv::dnn::shape(m));
  // The shapes are asked for on each call because the inputs can change size from pass to pass.
  layer.getMemoryShapes(in_shapes, 1, out_shapes, internal_shapes);
  // Outputs come first and internals after them, so internal k lives at out_shapes.size() + k.
  storage.resize(out_shapes.size() + internal_shapes.size());
  const auto view = [](cv::Mat& s, const cv::dnn::MatShape& shape) {
    const std::size_t n = cv::dnn::total(shape);
    // Grows only, so a smaller pass reuses the buffer. The returned header points into it without
    // owning it and is valid while `storage` lives and is not grown again.
    if (s.total() < n) s.create(1, static_cast<int>(std::max<std::size_t>(n, 1)), CV_32F);
    return cv::Mat(shape, CV_32F, s.ptr<float>());
  };
  std::vector<cv::Mat> outputs, internals;
  for (std::size_t k = 0; k < out_shapes.size(); ++k) outputs.push_back(view(storage[k], out_shapes[k]));
  for (std::size_t k = 0; k < internal_shapes.size(); ++k)
    internals.push_back(view(storage[out_shapes.size() + k], internal_shapes[k]));
  // finalize must come before forward, as layers work out their shape-dependent state there.
  layer.finalize(cv::InputArrayOfArrays(inputs), cv::OutputArrayOfArrays(outputs));
  layer.forward(inputs, outputs, internals);
  return outputs;
}

// One row per region: 300 x 512 x 7 x 7 becomes 300 x 25088. The reshape shares the data and needs
// a continuous matrix; one with two axes or fewer comes back unchanged.
cv::Mat rows_of(const cv::Mat& m) { return m.dims <= 2 ? m : m.reshape(1, m.size[0]); }

}  // namespace

// One head layer prepared to run: run_heads reads the slots in `bottoms`, computes, and puts the
// result in slot `top`.
struct dnnl_net::head_step {
  dnnl_layer layer;
  std::vector<int> bottoms;
  int top = -1;
  // Set when make has folded the relu after an inner product into its matrix product; `slope` is
  // that relu's negative slope.
  bool relu = false;
  float slope = 0;
  // An inner product's matrix product: its description, and the primitive
  // per OpenMP thread count (a primitive runs on the threads it was made for).
  std::optional<dnnl::matmul::desc> matmul_desc;
  dnnl::primitive_attr matmul_attr;
  std::vector<std::pair<int, dnnl::matmul>> matmuls;
  // In f32 these wrap the data of layer.weights and layer.bias without copying, so `layer` must
  // keep those matrices. In bf16 the weights own a converted buffer, while the bias still wraps
  // the layer's.
  memory weights, bias;
  std::vector<cv::Mat> storage;  // the output; in bf16 also the input rows in bfloat16

  // The matrix product made for `threads` OpenMP threads (made on first use).
  dnnl::matmul& matmul_for(int threads, const dnnl::engine& engine) {
    // The returned reference points into the vector, so a later call that adds a primitive can
    // invalidate it.
    for (auto& [n, m] : matmuls)
      if (n == threads) return m;
    // oneDNN takes the thread count from OpenMP when the primitive is created, so it is set for
    // the creation and put back on both the normal and the failing path.
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    try {
      matmuls.emplace_back(threads, dnnl::matmul(dnnl::matmul::primitive_desc(*matmul_desc, matmul_attr, engine)));
    } catch (...) {
      omp_set_num_threads(before);
      throw;
    }
    omp_set_num_threads(before);
    return matmuls.back().second;
  }
};

// The ISA values are bit sets in which a newer set includes the bits of older ones, so all bits of
// the bf16 set must be present; a nonzero overlap would also accept older processors. A limit put
// on oneDNN's ISA counts here too.
bool processor_has_bf16() {
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto bf16 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
  return (isa & bf16) == bf16;
}

dnnl_net::dnnl_net(std::unique_ptr<dnnl_graph> trunk_graph, network_precision precision)
    : engine_(dnnl::engine::kind::cpu, 0), stream_(engine_), trunk_(std::move(trunk_graph)),
      precision_(precision) {}

// Defined here, where head_step is a complete type, because destroying the steps needs its
// definition.
dnnl_net::~dnnl_net() = default;

// Builds the whole net in order: sort the layers, read them, build the heads graph if one is
// needed, build the trunk, then prepare the head steps. A definition it cannot run comes back as
// an unsupported_layer, while bf16 on a processor without it throws.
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
  // The heads find the regions under the fixed name 'rois', which becomes slot 0 below.
  if (proposal.tops.size() != 1 || proposal.tops[0] != "rois")
    return unsupported_layer{proposal.name, proposal.type, "a proposal step with other tops than 'rois'"};

  // Layers by data flow: the layer that last wrote each bottom before a
  // layer reads it (-1: a network input); the heads are the layers that
  // depend on the proposal step's regions, the trunk the others that the
  // proposal step and the heads need, wherever the definition writes them.
  const std::size_t n = layers.size();
  std::vector<std::vector<int>> from(n);
  std::map<std::string, int> writer;
  for (std::size_t i = 0; i < n; ++i) {
    // Bottoms are looked up before the tops are recorded, so an in-place layer points to the
    // writer before it. If layer 0 writes conv1 and relu layer 1 reads and writes conv1, from[1]
    // is {0} and writer then says 1.
    for (const auto& b : layers[i].bottoms) from[i].push_back(writer.count(b) ? writer.at(b) : -1);
    for (const auto& t : layers[i].tops) writer[t] = static_cast<int>(i);
  }
  std::vector<bool> on_regions(n, false), needed(n, false);
  // One forward sweep is enough, because every entry of `from` is lower than the index of the
  // layer that reads it.
  for (std::size_t i = p; i < n; ++i)
    on_regions[i] = i == p || std::any_of(from[i].begin(), from[i].end(), [&](int f) {
                      return f >= 0 && on_regions[static_cast<std::size_t>(f)];
                    });
  // After the sweep `writer` names the last layer that wrote each blob, so these are the makers of
  // the final outputs.
  for (const char* out : {"cls_prob", "bbox_pred"}) {
    if (!writer.count(out)) return unsupported_layer{out, "?", "no layer makes it"};
    const auto w = static_cast<std::size_t>(writer.at(out));
    if (!on_regions[w])
      return unsupported_layer{layers[w].name, layers[w].type,
                               fmt::format("makes {} without the proposal step's regions", out)};
    needed[w] = true;
  }
  // Runs backwards so that a layer's own flag is settled before it is passed on to the layers it
  // reads from.
  for (std::size_t j = n; j-- > 0;)
    if (needed[j])
      for (int f : from[j])
        if (f >= 0) needed[static_cast<std::size_t>(f)] = true;
  if (!needed[p]) return unsupported_layer{proposal.name, proposal.type, "heads that do not read it"};

  std::vector<dnnl_layer> heads, trunk;
  std::vector<std::size_t> head_index;
  std::map<std::string, int> last_trunk_writer;
  for (std::size_t i = 0; i < n; ++i) {
    const layer_decl& l = layers[i];
    // Layers that neither output depends on are dropped, so an unsupported kind among them does
    // not stop the network.
    if (!needed[i] || i == p || l.type == "Input") continue;
    if (on_regions[i]) {
      read_result r = read_dnnl_layer(l, loaded_layer(heads_net, trunk_net, l));
      if (r.unsupported) return *r.unsupported;
      heads.push_back(std::move(*r.layer));
      head_index.push_back(i);
      continue;
    }
    read_result r = read_dnnl_layer(l, loaded_layer(trunk_net, heads_net, l));
    if (r.unsupported) return *r.unsupported;
    if (r.layer->kind == layer_kind::roi_pooling)
      return unsupported_layer{l.name, l.type, "pooling no regions of the proposal step"};
    for (std::size_t k = 0; k < l.bottoms.size(); ++k)
      if (from[i][k] < 0 && l.bottoms[k] != "data")
        return unsupported_layer{l.bottoms[k], "input", "a blob the trunk reads besides 'data'"};
    // Records the final writer among the trunk layers kept, which trunk_blob compares with the
    // writer a reader expects.
    for (const auto& t : l.tops) last_trunk_writer[t] = static_cast<int>(i);
    trunk.push_back(std::move(*r.layer));
  }
  // The trunk's blobs the proposal step and the heads read: as the trunk
  // leaves them.
  const auto trunk_blob = [&](const layer_decl& reader, std::size_t k, int f) -> std::optional<unsupported_layer> {
    const std::string& b = reader.bottoms[k];
    // The trunk hands out a blob by name in its final state. If a head reads conv5 as layer 9
    // wrote it and a kept in-place relu, layer 10, rewrites it, the head would get the wrong
    // values, so 10 != 9 is refused.
    if (f >= 0 && last_trunk_writer.count(b) && last_trunk_writer.at(b) != f)
      return unsupported_layer{reader.name, reader.type,
                               fmt::format("reads '{}' before a later layer of the trunk changes it", b)};
    return std::nullopt;
  };
  for (std::size_t k = 0; k < proposal.bottoms.size(); ++k)
    if (auto u = trunk_blob(proposal, k, from[p][k])) return *u;
  // A set, so a blob read by several heads is listed once.
  std::set<std::string> head_blob_set;
  for (std::size_t h = 0; h < heads.size(); ++h) {
    const std::size_t i = head_index[h];
    for (std::size_t k = 0; k < layers[i].bottoms.size(); ++k) {
      const int f = from[i][k];
      if (f >= 0 && on_regions[static_cast<std::size_t>(f)]) continue;  // the regions, or another head's blob
      if (f < 0)
        return unsupported_layer{layers[i].name, layers[i].type,
                                 fmt::format("reads the network input '{}'", layers[i].bottoms[k])};
      if (auto u = trunk_blob(layers[i], k, f)) return *u;
      head_blob_set.insert(layers[i].bottoms[k]);
    }
  }
  const std::vector<std::string> head_blobs(head_blob_set.begin(), head_blob_set.end());
  std::vector<std::string> outputs;
  // The order of `outputs` is relied on later: the proposal step's inputs come first, the heads'
  // blobs last. A blob both read stands in the list twice, so that each part stays complete.
  for (const auto& b : proposal.bottoms)
    if (b != "im_info") outputs.push_back(b);
  outputs.insert(outputs.end(), head_blobs.begin(), head_blobs.end());

  // Heads of inner products and the like run as steps on the rows; any
  // other as a graph on the pooled regions.
  const bool as_steps =
      std::all_of(heads.begin(), heads.end(), [](const dnnl_layer& l) { return runs_on_rows(l.kind); });
  std::unique_ptr<dnnl_heads_graph> heads_graph;
  std::vector<int> pooled_features;
  if (!as_steps) {
    std::vector<dnnl_layer> pooling, rows;
    for (std::size_t h = 0; h < heads.size(); ++h) {
      dnnl_layer& l = heads[h];
      const std::size_t i = head_index[h];
      if (l.kind == layer_kind::roi_pooling) {
        if (!pools_regions_itself(l))
          return unsupported_layer{l.name, l.type, "this form of region pooling before convolutional heads"};
        // The first bottom must come from the trunk and the second from the proposal step itself,
        // since the heads graph receives just the trunk features and the regions.
        if (from[i][1] != static_cast<int>(p) ||
            (from[i][0] >= 0 && on_regions[static_cast<std::size_t>(from[i][0])]))
          return unsupported_layer{l.name, l.type, "pooling other than trunk features over the proposal step's regions"};
        // Looked up before `l` is moved away. The blob is sure to be found, as the loop over the
        // heads put it into head_blobs.
        const auto at = std::find(outputs.begin(), outputs.end(), l.bottoms[0]);
        pooled_features.push_back(static_cast<int>(at - outputs.begin()));
        pooling.push_back(std::move(l));
        continue;
      }
      for (std::size_t k = 0; k < l.bottoms.size(); ++k) {
        const int f = from[i][k];
        // Past the pooling a layer may read only what other heads make; the regions themselves and
        // trunk blobs are not inputs of these graph layers.
        if (f == static_cast<int>(p) || f < 0 || !on_regions[static_cast<std::size_t>(f)])
          return unsupported_layer{l.name, l.type, fmt::format("reads '{}' besides the pooled regions", l.bottoms[k])};
      }
      if (const char* why = across_regions(l)) return unsupported_layer{l.name, l.type, why};
      rows.push_back(std::move(l));
    }
    try {
      heads_graph = std::make_unique<dnnl_heads_graph>(std::move(pooling), std::move(rows), precision);
    } catch (const std::runtime_error& e) {
      return unsupported_layer{"cls_prob", "?", e.what()};
    }
    // The layers have been moved out. With no heads left, the loop below finds no readers and
    // leaves every feature in plain layout, as the heads graph needs.
    heads.clear();
  }

  const cv::Ptr<cv::dnn::Layer> proposal_layer_ptr = loaded_layer(trunk_net, proposal);
  // run_proposals asks this class for real_rows(), so another class under the same type name
  // cannot stand in.
  if (!dynamic_cast<const proposal_layer*>(proposal_layer_ptr.get()))
    return unsupported_layer{proposal.name, proposal.type, "not the proposal step"};

  // Features that only our region max pooling of the head steps reads come
  // channels-last (the heads graph pools plain features).
  std::set<std::string> channels_last;
  for (const auto& b : head_blobs) {
    // The proposal step runs as an OpenCV layer on plain channel order, so a blob it shares with
    // the heads stays plain.
    if (std::find(proposal.bottoms.begin(), proposal.bottoms.end(), b) != proposal.bottoms.end()) continue;
    bool read = false, own_pooling_only = true;
    for (const auto& l : heads) {
      if (std::find(l.bottoms.begin(), l.bottoms.end(), b) == l.bottoms.end()) continue;
      read = true;
      // One reader of another kind, or one that uses the blob as its regions, is enough to keep
      // the plain layout.
      if (!(l.kind == layer_kind::roi_pooling && l.own_roi_pooling && l.bottoms[0] == b)) own_pooling_only = false;
    }
    if (read && own_pooling_only) channels_last.insert(b);
  }
  std::unique_ptr<dnnl_net> net(new dnnl_net(
      std::make_unique<dnnl_graph>(std::move(trunk), "data", outputs, precision, channels_last), precision));
  net->channels_last_ = channels_last;
  net->trunk_outputs_ = outputs;
  net->proposal_ = proposal_layer_ptr;
  {
    std::size_t k = 0;
    // The index advances only for blobs the trunk makes, so it matches the front of `outputs`:
    // bottoms {a, b, im_info} give {0, 1, -1}, where -1 stands for the image info.
    for (const auto& b : proposal.bottoms) net->proposal_inputs_.push_back(b == "im_info" ? -1 : static_cast<int>(k++));
  }
  if (heads_graph) {
    net->heads_graph_ = std::move(heads_graph);
    net->pooled_features_ = std::move(pooled_features);
    return net;
  }
  // Slots of the heads: 0 rois, then the trunk blobs, then each step's top.
  std::map<std::string, int> slot{{"rois", 0}};
  net->slots_ = 1;
  for (const auto& b : head_blobs) slot[b] = net->slots_++;
  net->head_trunk_blobs_ = head_blobs;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    dnnl_layer& l = heads[i];
    // Folds an in-place relu into the inner product just before it. Being in place and next in
    // line, it leaves no layer that could read the values before the relu. A second relu stays a
    // step, since a product carries one slope.
    if (l.kind == layer_kind::relu && i > 0 && net->heads_.back().relu == false &&
        net->heads_.back().layer.kind == layer_kind::inner_product && l.bottoms[0] == l.tops[0] &&
        net->heads_.back().layer.tops[0] == l.tops[0]) {
      net->heads_.back().relu = true;
      net->heads_.back().slope = l.negative_slope;
      continue;
    }
    head_step s;
    // Bottoms are resolved before the top gets its new slot, so an in-place step reads the old
    // slot and writes a fresh one, and later readers of that name get the new one.
    for (const auto& b : l.bottoms) s.bottoms.push_back(slot.at(b));
    s.top = net->slots_++;
    slot[l.tops[0]] = s.top;
    s.layer = std::move(l);
    net->heads_.push_back(std::move(s));
  }
  using dt = memory::data_type;
  // Only the rows and the weights take this type; the bias and the result stay f32, so the other
  // steps see floats in either precision.
  const dt compute = precision == network_precision::bf16 ? dt::bf16 : dt::f32;
  for (auto& s : net->heads_) {
    if (s.layer.kind != layer_kind::inner_product) continue;
    // The row count is left open until run time because the number of regions changes from pass to
    // pass; n and k are fixed by the weights.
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
      s.matmul_desc.emplace(bias ? dnnl::matmul::desc(src, w, b, dst) : dnnl::matmul::desc(src, w, dst));
      s.matmul_attr = attr;
      // Made now for the current thread count, so a product oneDNN refuses is reported here and
      // not in the first pass.
      s.matmul_for(omp_get_max_threads(), net->engine_);
    } catch (const dnnl::error& e) {
      return unsupported_layer{s.layer.name, s.layer.type, fmt::format("oneDNN: {}", e.what())};
    }
    s.weights = memory(loaded, net->engine_, s.layer.weights.ptr<float>());
    if (compute == dt::bf16) {
      // Converted once, kept in bfloat16 only.
      memory converted(w, net->engine_);
      dnnl::reorder(s.weights, converted).execute(net->stream_, s.weights, converted);
      net->stream_.wait();
      // From here the memory no longer refers to the layer's f32 matrix, which is still used for
      // its column count.
      s.weights = converted;
    }
    if (bias) s.bias = memory(b, net->engine_, s.layer.bias.ptr<float>());
  }
  const auto find_slot = [&](const char* name) { return slot.at(name); };
  // The map now holds the slot written last under each name, which is the final output.
  net->cls_prob_ = find_slot("cls_prob");
  net->bbox_pred_ = find_slot("bbox_pred");
  return net;
}

detection_rows dnnl_net::forward(const cv::Mat& data, const float im_info[3], int threads) {
  run_trunk(data, threads);
  return run_heads(run_proposals(im_info));
}

const std::vector<cv::Mat>& dnnl_net::run_trunk(const cv::Mat& data, int threads) {
  // The setting outlasts this call: run_heads reads it back with omp_get_max_threads when it picks
  // its threads. Zero or a negative count becomes 1.
  omp_set_num_threads(std::max(1, threads));
  try {
    // Keeps a pointer to the graph's own result, not a copy, for the two later stages.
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
  // The const_cast serves only to build the header; the clone gives the layer its own copy, so the
  // caller's array is not written.
  const cv::Mat info = cv::Mat(1, 3, CV_32F, const_cast<float*>(im_info)).clone();
  for (int k : proposal_inputs_) proposal_inputs.push_back(k < 0 ? info : trunk[static_cast<std::size_t>(k)]);
  const cv::Mat rois_all = rows_of(run_opencv_layer(*proposal_, proposal_inputs, proposal_storage_).at(0));
  const auto* step = dynamic_cast<const proposal_layer*>(proposal_.get());
  // real_rows() is read after the layer has run. Its output can have more rows than real regions,
  // and the rest are cut off.
  const int real = std::min(step->real_rows(), rois_all.rows);
  // The result is a view into proposal_storage_, so the next call overwrites it. Without regions
  // it is an empty matrix that keeps the five columns.
  return real > 0 ? rois_all.rowRange(0, real) : cv::Mat(0, 5, CV_32F);
}

detection_rows dnnl_net::run_heads(const cv::Mat& rois) {
  if (!trunk_out_) throw std::logic_error("dnnl_net::run_heads before run_trunk");
  const std::vector<cv::Mat>& trunk = *trunk_out_;
  const int real = rois.rows;
  head_macs_ = 0;
  if (heads_graph_) {
    std::vector<cv::Mat> features;
    for (int k : pooled_features_) features.push_back(trunk[static_cast<std::size_t>(k)]);
    // Denormal numbers slow the arithmetic down a lot; the hint lasts until the end of the scope.
    const cv::details::FPDenormalsIgnoreHintScope flush_denormals;
    const dnnl_heads_graph::outputs out = heads_graph_->run(features, rois);
    head_macs_ = heads_graph_->last_macs();
    return {rois, out.cls_prob, out.bbox_pred};
  }
  if (real == 0) {
    // No proposal: empty rows of the widths of the heads' last inner products.
    std::map<int, int> width;
    // Steps without weights take the width of their first input: an inner product of 21 outputs
    // followed by a softmax gives 0 x 21. A slot with no inner product before it gets width 0.
    for (const auto& s : heads_) {
      if (s.layer.kind == layer_kind::inner_product) width[s.top] = s.layer.outputs;
      else if (!s.bottoms.empty() && width.count(s.bottoms[0])) width[s.top] = width[s.bottoms[0]];
    }
    const auto cols = [&](int slot) { return cv::Mat(0, width.count(slot) ? width[slot] : 0, CV_32F); };
    return {rois, cols(cls_prob_), cols(bbox_pred_)};
  }

  std::vector<cv::Mat> slots(static_cast<std::size_t>(slots_));
  slots[0] = rois;
  // The heads' blobs are the tail of the trunk's outputs: with three outputs and one head blob,
  // slot 1 is trunk[2].
  for (std::size_t i = 0; i < head_trunk_blobs_.size(); ++i)
    slots[i + 1] = trunk[trunk_outputs_.size() - head_trunk_blobs_.size() + i];
  const cv::details::FPDenormalsIgnoreHintScope flush_denormals;
  for (auto& s : heads_) {
    const cv::Mat& in = slots[static_cast<std::size_t>(s.bottoms[0])];
    cv::Mat out;
    switch (s.layer.kind) {
      case layer_kind::roi_pooling: {
        if (pools_regions_itself(s.layer)) {
          const cv::Mat& features = slots[static_cast<std::size_t>(s.bottoms[0])];
          const cv::Mat regions = rows_of(slots[static_cast<std::size_t>(s.bottoms[1])]);
          if (features.dims != 4)
            throw std::runtime_error(fmt::format("layer '{}' ({}): the features have {} axes, not 4",
                                                 s.layer.name, s.layer.type, features.dims));
          const bool last = channels_last_.count(s.layer.bottoms[0]) > 0;
          // Over storage kept from pass to pass.
          if (s.storage.empty()) s.storage.resize(1);
          const feature_layout layout = last ? feature_layout::nhwc : feature_layout::nchw;
          // The matrix's axes follow its layout, so the channel count is the last axis in nhwc and
          // axis 1 in nchw.
          const std::vector<int> shape = pooled_shape(s.layer, regions.rows, features.size[last ? 3 : 1]);
          const std::size_t n = static_cast<std::size_t>(shape[0]) * shape[1] * shape[2] * shape[3];
          if (s.storage[0].total() < n) s.storage[0].create(1, static_cast<int>(std::max<std::size_t>(n, 1)), CV_32F);
          out = cv::Mat(shape, CV_32F, s.storage[0].ptr<float>());
          pool_regions(s.layer, features, layout, regions, out);
          break;
        }
        std::vector<cv::Mat> inputs;
        for (int b : s.bottoms) inputs.push_back(slots[static_cast<std::size_t>(b)]);
        out = run_opencv_layer(*s.layer.opencv, inputs, s.storage).at(0);
        break;
      }
      case layer_kind::inner_product: {
        const cv::Mat src = rows_of(in);
        // The oneDNN descriptions below assume dense rows, so gaps between rows would be read as
        // values.
        if (!src.isContinuous() || src.cols != s.layer.weights.cols)
          throw std::runtime_error(fmt::format("layer '{}' ({}): {} values per row, the weights want {}",
                                               s.layer.name, s.layer.type, src.cols, s.layer.weights.cols));
        if (s.storage.empty()) s.storage.resize(2);
        const int n = s.layer.outputs;
        // Reallocated only when this pass needs more than the buffer holds: after 300 regions, a
        // pass of 120 reuses it, and `out` gets a header of 120 rows.
        if (s.storage[0].total() < static_cast<std::size_t>(src.rows) * n) s.storage[0].create(src.rows, n, CV_32F);
        out = cv::Mat(src.rows, n, CV_32F, s.storage[0].ptr<float>());
        const memory::desc src_md({src.rows, src.cols}, memory::data_type::f32, memory::format_tag::ab),
            dst_md({src.rows, n}, memory::data_type::f32, memory::format_tag::ab);
        memory rows(src_md, engine_, const_cast<float*>(src.ptr<float>()));
        // A small product runs on one thread: waking the others costs more.
        const double macs = static_cast<double>(src.rows) * src.cols * n;
        // Taken before the count is lowered, so that it can be restored after the product.
        const int threads = omp_get_max_threads();
        const int use = macs < SMALL_PRODUCT_MACS ? 1 : threads;
        dnnl::matmul& product = s.matmul_for(use, engine_);
        // The product must run on the count it was made for, and matmul_for has put the earlier
        // count back.
        omp_set_num_threads(use);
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
        product.execute(stream_, args);
        // The result must be complete before the next step reads it from its slot.
        stream_.wait();
        omp_set_num_threads(threads);
        head_macs_ += static_cast<double>(src.rows) * src.cols * n;
        break;
      }
      case layer_kind::relu: {
        if (s.storage.empty()) s.storage.resize(1);
        // Copied because other steps may still read the input's slot. The copy is also continuous,
        // which the flat loop over v relies on.
        in.copyTo(s.storage[0]);
        out = s.storage[0];
        const float slope = s.layer.negative_slope;
        float* v = out.ptr<float>();
        for (std::size_t k = 0, n = out.total(); k < n; ++k)
          if (v[k] < 0) v[k] *= slope;
        break;
      }
      case layer_kind::dropout:
        // Dropout does nothing at inference, so both slots share the same data.
        out = in;
        break;
      case layer_kind::flatten:
        if (s.layer.axis != 1 || (s.layer.end_axis != -1 && s.layer.end_axis != in.dims - 1))
          throw std::runtime_error(fmt::format("layer '{}' (Flatten): only axis 1 to the last", s.layer.name));
        // Rows can only be reshaped from continuous data, hence the clone for anything else.
        out = rows_of(in.isContinuous() ? in : in.clone());
        break;
      case layer_kind::softmax: {
        // A negative axis counts from the end: -1 on a 300 x 21 matrix becomes 1.
        const int axis = s.layer.axis < 0 ? s.layer.axis + in.dims : s.layer.axis;
        if (axis != 1 || in.dims < 2)
          throw std::runtime_error(fmt::format("layer '{}' (Softmax): only axis 1 on the regions", s.layer.name));
        if (s.storage.empty()) s.storage.resize(1);
        in.copyTo(s.storage[0]);
        out = s.storage[0];
        const std::size_t outer = static_cast<std::size_t>(in.size[0]), ch = static_cast<std::size_t>(in.size[1]);
        // Values after the channel axis: 1 for 300 x 21, 49 for 300 x 2 x 7 x 7. Channel c of one
        // position is then c * inner further on.
        const std::size_t inner = in.total() / (outer * ch);
        float* v = out.ptr<float>();
        for (std::size_t o = 0; o < outer; ++o)
          for (std::size_t i = 0; i < inner; ++i) {
            float* base = v + o * ch * inner + i;
            // Subtracting the largest score keeps exp at or below 1, so large scores cannot
            // overflow: {1000, 1001} becomes {0.368, 1} and then {0.269, 0.731}. The largest adds
            // exactly 1, so the sum is not zero.
            float mx = base[0];
            for (std::size_t c = 1; c < ch; ++c) mx = std::max(mx, base[c * inner]);
            float sum = 0;
            for (std::size_t c = 0; c < ch; ++c) sum += base[c * inner] = std::exp(base[c * inner] - mx);
            for (std::size_t c = 0; c < ch; ++c) base[c * inner] /= sum;
          }
        break;
      }
      default:
        // Not reached while runs_on_rows and this switch agree, since make sends the other kinds
        // to the heads graph.
        throw std::logic_error("dnnl_net: a layer kind the heads do not run");
    }
    slots[static_cast<std::size_t>(s.top)] = out;
  }
  // The two outputs point into buffers kept by the steps, so copy them if they must outlive the
  // next pass.
  return {rois, rows_of(slots[static_cast<std::size_t>(cls_prob_)]),
          rows_of(slots[static_cast<std::size_t>(bbox_pred_)])};
}

}  // namespace odp::onednn
