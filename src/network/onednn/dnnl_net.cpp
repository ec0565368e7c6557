/*
 * Splits a detector's layers at its proposal step and runs them in three stages: the trunk on the
 * image, the proposal layer through OpenCV, and the heads on the regions. make() reads and checks
 * the definition, and assemble() builds the trunk and one of two forms of heads: steps passing
 * rows through numbered slots, or one region_heads on pooled regions. What cannot be built comes
 * back as an unsupported_layer. At run time run_trunk comes first, since the later stages read its
 * results through trunk_out_. An int8 network starts in single precision, hands blobs to an
 * observer to measure ranges, and is switched over once by use_int8.
 */
#include "network/onednn/dnnl_net.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <omp.h>
#include <opencv2/core/utils/fp_control_utils.hpp>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/row_step.h"
#include "network/onednn/region_heads.h"
#include "network/onednn/region_pooling_step.h"
#include "network/regions/proposal_cut.h"
#include "network/regions/proposal_layer.h"

#include <od_pred/log.h>

namespace odp::onednn {
namespace {

// OpenCV's layer for `decl`: by its name, or, where OpenCV's importer
// named it after its output (names holding '/'), by its top.
cv::Ptr<cv::dnn::Layer> loaded_layer(cv::dnn::Net& net, const layer_decl& decl) {
  // A layer without tops has its own name tried twice, which costs only a lookup. The type has to
  // match as well as the name, so a layer of another type under the same name is passed over and
  // the next name tried.
  for (const std::string& name : {decl.name, decl.tops.empty() ? decl.name : decl.tops[0]}) {
    const int id = net.getLayerId(name);
    if (id < 0) continue;
    cv::Ptr<cv::dnn::Layer> l = net.getLayer(id);
    if (l && l->type == decl.type) return l;
  }
  return {};
}

// The same from `first`, else from `second` (OpenCV's cut network holds a
// trunk layer written after the proposal step among the heads).
cv::Ptr<cv::dnn::Layer> loaded_layer(cv::dnn::Net& first, cv::dnn::Net& second, const layer_decl& decl) {
  cv::Ptr<cv::dnn::Layer> l = loaded_layer(first, decl);
  return l ? l : loaded_layer(second, decl);
}

// N x H x W x C values as N x C x H x W.
cv::Mat plain_from_channels_last(const cv::Mat& m) {
  // Blobs without four axes have no channel axis to move; they come back as the same Mat, sharing
  // its data.
  if (m.dims != 4) return m;
  const int n = m.size[0], h = m.size[1], w = m.size[2], c = m.size[3];
  cv::Mat out(std::vector<int>{n, c, h, w}, CV_32F);
  const float* src = m.ptr<float>();
  float* dst = out.ptr<float>();
  // With h=2, w=3, c=4, the value at y=1, x=0, k=2 is read from (1*3+0)*4+2 = 14 and written to
  // (2*2+1)*3+0 = 15. The cast on i makes the whole index std::size_t, so large blobs do not
  // overflow int.
  for (int i = 0; i < n; ++i)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < c; ++k)
          dst[((static_cast<std::size_t>(i) * c + k) * h + y) * w + x] =
              src[((static_cast<std::size_t>(i) * h + y) * w + x) * c + k];
  return out;
}

unsupported_layer placement(const layer_decl& l, std::string why) {
  return {l.name, l.type, refusal::placement, std::move(why)};
}

}  // namespace

// One layer of the heads as run_steps runs it. Steps keep the order of the definition, so the
// slots a step reads are filled before it runs.
struct dnnl_net::head_step {
  std::unique_ptr<row_step> step;
  // Slot numbers, not blob names: make_steps resolves the names once, and run_steps then only
  // indexes a vector.
  std::vector<int> bottoms, tops;
  std::string observed;  // int8: the blob its int8 layer reads, else empty
  // int8: the inner product it becomes at use_int8, and whether its input
  // cannot be negative.
  std::shared_ptr<parsed_layer> int8_source;
  bool int8_unsigned = false;
};

// What make() gathers while it builds a network. check_outputs, read_layers, trunk_outputs and
// assemble take it in that order, each relying on what the ones before it filled in; assemble
// moves the layers out, so it is used up afterwards. The definition and the OpenCV networks are
// held by reference and have to outlive it.
struct dnnl_net::parts {
  const net_decl& def;
  cv::dnn::Net &trunk_net, &heads_net;
  proposal_flow flow;
  std::vector<parsed_layer> trunk, heads;
  std::vector<std::size_t> head_index;  // per head: its index among the definition's layers
  // Index in the definition of the last trunk layer writing each blob. A blob that an in-place
  // layer rewrites has several writers, and only the last one's values are left when the trunk has
  // run.
  std::map<std::string, int> last_trunk_writer;
  std::vector<std::string> head_blobs;  // trunk blobs the heads read, sorted
  std::vector<std::string> outputs;     // of the trunk: the proposal step's bottoms, then head_blobs
  const file_blobs* from_file = nullptr;  // the weights of weights_from_file layers, when given

  const layer_decl& proposal() const { return def.layers[flow.proposal]; }
  // A negative f stands for a blob no layer makes, that is, an input of the network; the test also
  // keeps it from being used as an index.
  bool on_regions(int f) const { return f >= 0 && flow.on_regions[static_cast<std::size_t>(f)]; }
};

namespace {

using parts_t = dnnl_net::parts;

// The proposal step's and the outputs' places in the flow.
std::optional<unsupported_layer> check_outputs(const parts_t& p) {
  const layer_decl& proposal = p.proposal();
  // Its first top the regions; a second, the scores, only where nothing
  // the outputs need reads it (a Silence, say).
  if (proposal.tops.empty() || proposal.tops.size() > 2 || proposal.tops[0] != "rois")
    return unsupported_layer{proposal.name, proposal.type, refusal::proposal_step,
                             "a proposal step with other tops than 'rois' and its scores"};
  const auto& layers = p.def.layers;
  // With a single top the loop does not run. Both tops have the same writer in the flow, so the
  // blob's name is what tells a reader of the scores from a reader of the regions.
  for (std::size_t i = p.flow.proposal + 1; proposal.tops.size() == 2 && i < layers.size(); ++i)
    for (std::size_t k = 0; k < layers[i].bottoms.size(); ++k)
      if (p.flow.needed[i] && p.flow.from[i][k] == static_cast<int>(p.flow.proposal) &&
          layers[i].bottoms[k] == proposal.tops[1])
        return placement(layers[i], fmt::format("reads the proposal step's scores '{}'", proposal.tops[1]));
  for (const char* out : {"cls_prob", "bbox_pred"}) {
    // Checked before writer.at(out) below, which would throw std::out_of_range for a blob nobody
    // makes.
    if (!p.flow.writer.count(out)) return unsupported_layer{out, "none", refusal::placement, "no layer makes it"};
    const auto w = static_cast<std::size_t>(p.flow.writer.at(out));
    if (!p.flow.on_regions[w])
      return placement(p.def.layers[w], fmt::format("makes {} without the proposal step's regions", out));
  }
  // The outputs may depend on regions and still leave the proposal step unneeded by the flow; then
  // there is no point to cut the network at.
  if (!p.flow.needed[p.flow.proposal])
    return unsupported_layer{proposal.name, proposal.type, refusal::proposal_step, "heads that do not read it"};
  return std::nullopt;
}

// Each needed layer read as the trunk's or the heads'.
std::optional<unsupported_layer> read_layers(parts_t& p) {
  // Layers are visited in definition order, which trunk, heads and last_trunk_writer all depend
  // on.
  const auto& layers = p.def.layers;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const layer_decl& l = layers[i];
    if (!p.flow.needed[i] || i == p.flow.proposal || l.type == "Input") continue;
    const bool head = p.flow.on_regions[i];
    // Given file blobs take precedence for the types weights_from_file names. Otherwise both
    // OpenCV networks are searched, the one on the layer's own side of the proposal step first.
    read_result r = read_parsed_layer(l, p.from_file && weights_from_file(l.type) ? blobs_holder(l, (*p.from_file)(l))
                                         : head ? loaded_layer(p.heads_net, p.trunk_net, l)
                                                : loaded_layer(p.trunk_net, p.heads_net, l));
    if (r.unsupported) return *r.unsupported;
    if (head) {
      p.heads.push_back(std::move(*r.layer));
      p.head_index.push_back(i);
      continue;
    }
    // Region pooling that is not on the proposal step's regions would land in the trunk, which has
    // no regions to give it.
    if (r.layer->kind == layer_kind::roi_pooling) return placement(l, "pooling no regions of the proposal step");
    for (std::size_t k = 0; k < l.bottoms.size(); ++k)
      if (p.flow.from[i][k] < 0 && l.bottoms[k] != "data")
        return unsupported_layer{l.bottoms[k], "input", refusal::placement, "a blob the trunk reads besides 'data'"};
    // Later writers overwrite earlier ones, so the map ends with the last writer of each blob.
    for (const auto& t : l.tops) p.last_trunk_writer[t] = static_cast<int>(i);
    p.trunk.push_back(std::move(*r.layer));
  }
  return std::nullopt;
}

// The trunk's blobs the proposal step and the heads read, as the trunk
// leaves them.
std::optional<unsupported_layer> trunk_outputs(parts_t& p) {
  // Gives a refusal when the reader wants a value the trunk later overwrites. If layer 3 makes 'x'
  // and layer 4 changes it in place, a reader whose value comes from layer 3 is refused, because
  // the trunk returns only what layer 4 left.
  const auto as_left = [&](const layer_decl& reader, std::size_t k, int f) -> std::optional<unsupported_layer> {
    const std::string& b = reader.bottoms[k];
    if (f >= 0 && p.last_trunk_writer.count(b) && p.last_trunk_writer.at(b) != f)
      return placement(reader, fmt::format("reads '{}' before a later layer of the trunk changes it", b));
    return std::nullopt;
  };
  const layer_decl& proposal = p.proposal();
  for (std::size_t k = 0; k < proposal.bottoms.size(); ++k)
    if (auto u = as_left(proposal, k, p.flow.from[p.flow.proposal][k])) return u;
  // A set, so that a blob several heads read is returned once and the order does not depend on
  // which head comes first.
  std::set<std::string> blobs;
  for (std::size_t i : p.head_index) {
    const layer_decl& l = p.def.layers[i];
    for (std::size_t k = 0; k < l.bottoms.size(); ++k) {
      const int f = p.flow.from[i][k];
      if (p.on_regions(f)) continue;  // the regions, or another head's blob
      if (f < 0) return placement(l, fmt::format("reads the network input '{}'", l.bottoms[k]));
      if (auto u = as_left(l, k, f)) return u;
      blobs.insert(l.bottoms[k]);
    }
  }
  p.head_blobs.assign(blobs.begin(), blobs.end());
  // The order is a contract: assemble numbers the proposal inputs from the front and run_steps
  // finds the head blobs at the back. With bottoms a, b, im_info and head blob c the outputs are
  // a, b, c. A blob read by both sides is listed twice, which keeps both countings simple.
  for (const auto& b : proposal.bottoms)
    if (b != "im_info") p.outputs.push_back(b);
  p.outputs.insert(p.outputs.end(), p.head_blobs.begin(), p.head_blobs.end());
  return std::nullopt;
}

// Heads that do not all run on rows: one region_heads on the pooled
// regions, its pooling layers reading these trunk outputs.
std::variant<std::unique_ptr<region_heads>, unsupported_layer> make_region_heads(parts_t& p,
                                                                                 std::vector<int>& features,
                                                                                 network_precision precision) {
  const auto heads_refusal = [](const parsed_layer& l, std::string why) {
    return unsupported_layer{l.name, l.type, refusal::heads, std::move(why)};
  };
  std::vector<parsed_layer> pooling, rows;
  for (std::size_t h = 0; h < p.heads.size(); ++h) {
    parsed_layer& l = p.heads[h];
    // head_index leads from a head back to its row in the flow, since p.heads holds only part of
    // the definition's layers.
    const std::vector<int>& from = p.flow.from[p.head_index[h]];
    if (l.kind == layer_kind::roi_pooling) {
      if (!pools_regions_itself(l)) return heads_refusal(l, "this form of region pooling before convolutional heads");
      // The first bottom has to be a trunk blob and the second the regions; the search below
      // relies on this, as only trunk blobs are in p.outputs.
      if (from[1] != static_cast<int>(p.flow.proposal) || p.on_regions(from[0]))
        return heads_refusal(l, "pooling other than trunk features over the proposal step's regions");
      // The blob is found because trunk_outputs collected what the heads read from the trunk.
      // features gets one index per pooling layer, in the same order as pooling, and run_heads
      // passes the features in that order.
      const auto at = std::find(p.outputs.begin(), p.outputs.end(), l.bottoms[0]);
      features.push_back(static_cast<int>(at - p.outputs.begin()));
      pooling.push_back(std::move(l));
      continue;
    }
    // Layers after the pooling may read only what other heads make. Reading the regions themselves
    // or a trunk blob directly is refused, as region_heads is given neither for them.
    for (std::size_t k = 0; k < l.bottoms.size(); ++k)
      if (from[k] == static_cast<int>(p.flow.proposal) || !p.on_regions(from[k]))
        return heads_refusal(l, fmt::format("reads '{}' besides the pooled regions", l.bottoms[k]));
    rows.push_back(std::move(l));
  }
  try {
    return std::make_unique<region_heads>(std::move(pooling), std::move(rows), precision);
  } catch (const layer_failure& e) {
    return unsupported_layer{e.name, e.type, refusal::heads, e.what()};
  }
  // Any other failure names no one layer: it reaches init_caffe as it is.
}

// Features that only our region max pooling of the head steps reads come
// channels-last (region_heads pools plain features).
std::set<std::string> channels_last_blobs(const parts_t& p) {
  // A blob qualifies when the proposal step does not read it and each head that does is our own
  // region pooling taking it as its features; one other reader keeps it plain. After
  // make_region_heads p.heads is empty, so no blob counts as read and the set stays empty.
  std::set<std::string> out;
  const auto& proposal_bottoms = p.proposal().bottoms;
  for (const auto& b : p.head_blobs) {
    if (std::find(proposal_bottoms.begin(), proposal_bottoms.end(), b) != proposal_bottoms.end()) continue;
    bool read = false, own_pooling_only = true;
    for (const auto& l : p.heads) {
      if (!reads(l, b)) continue;
      read = true;
      if (!(l.kind == layer_kind::roi_pooling && l.own_roi_pooling && l.bottoms[0] == b)) own_pooling_only = false;
    }
    if (read && own_pooling_only) out.insert(b);
  }
  return out;
}

}  // namespace

bool processor_has_bf16() {
  // The effective instruction set also honours a limit set for oneDNN, so this can be false on a
  // processor that has the instructions. The values are bit masks in which a larger set contains
  // the smaller ones, hence the test that all bits of the wanted set are present.
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto bf16 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
  return (isa & bf16) == bf16;
}

// Works on masks as processor_has_bf16 does. The bf16 set includes the VNNI one, so a processor
// that passes there passes here too.
bool processor_has_vnni() {
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto vnni = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_vnni);
  return (isa & vnni) == vnni;
}

dnnl_net::dnnl_net(std::unique_ptr<primitive_sequence> trunk, network_precision precision)
    : engine_(dnnl::engine::kind::cpu, 0), stream_(engine_), trunk_(std::move(trunk)), precision_(precision) {}

// Defined here, where head_step is a complete type; destroying the steps needs its definition.
dnnl_net::~dnnl_net() = default;

std::variant<std::unique_ptr<dnnl_net>, unsupported_layer> dnnl_net::make(const net_decl& def, cv::dnn::Net& trunk_net,
                                                                          cv::dnn::Net& heads_net,
                                                                          const std::string& rois_layer,
                                                                          network_precision precision,
                                                                          const file_blobs* from_file) {
  // A processor that lacks the instructions is an exception, unlike a definition that cannot be
  // run, which is returned as an unsupported_layer.
  if (precision == network_precision::bf16 && !processor_has_bf16())
    throw std::runtime_error("the processor has no AVX512_BF16 (as oneDNN finds it), which bf16 needs");
  if (precision == network_precision::int8 && !processor_has_vnni())
    throw std::runtime_error("the processor has no AVX512_VNNI (as oneDNN finds it), which int8 needs");
  std::optional<proposal_flow> flow = flow_at_proposals(def, rois_layer);
  if (!flow) return unsupported_layer{rois_layer, "none", refusal::placement, "no such layer"};
  // Aggregate initialisation goes by position: the six empty braces are trunk to outputs, so a
  // member added to parts has to be matched here.
  parts p{def, trunk_net, heads_net, std::move(*flow), {}, {}, {}, {}, {}, {}, from_file};
  if (auto u = check_outputs(p)) return *u;
  if (auto u = read_layers(p)) return *u;
  if (auto u = trunk_outputs(p)) return *u;
  return assemble(p, precision);
}

std::variant<std::unique_ptr<dnnl_net>, unsupported_layer> dnnl_net::assemble(parts& p, network_precision precision) {
  // Heads of inner products and the like run as steps on the rows; any
  // other as region_heads on the pooled regions.
  for (const parsed_layer& l : p.heads)
    if (const auto across = rules_for(l.kind).across_regions)
      if (const char* why = across(l)) return unsupported_layer{l.name, l.type, refusal::heads, why};
  // A step on the rows reads values of one row per region (or the regions
  // themselves): a Concat or Crop reading a trunk blob beside them does not.
  bool as_steps = true;
  // One layer without a row form, or one reading a trunk blob outside region pooling, moves all
  // the heads to region_heads; the two forms are not mixed.
  for (std::size_t h = 0; h < p.heads.size(); ++h) {
    const parsed_layer& l = p.heads[h];
    if (!rules_for(l.kind).row) as_steps = false;
    if (l.kind == layer_kind::roi_pooling) continue;
    for (int f : p.flow.from[p.head_index[h]])
      if (!p.on_regions(f)) as_steps = false;
  }
  // int8 runs in single precision until use_int8.
  const bool int8 = precision == network_precision::int8;
  const network_precision run_as = int8 ? network_precision::fp32 : precision;
  std::unique_ptr<region_heads> pooled_heads;
  std::vector<int> pooled_features;
  std::vector<std::pair<std::string, std::string>> pooled_compute;
  if (!as_steps) {
    // Names and types are taken now because make_region_heads moves the layers out of p.heads.
    for (const auto& l : p.heads)
      if (l.kind == layer_kind::convolution || l.kind == layer_kind::deconvolution || l.kind == layer_kind::inner_product)
        pooled_compute.emplace_back(l.name, l.type);
    auto made = make_region_heads(p, pooled_features, run_as);
    if (auto* u = std::get_if<unsupported_layer>(&made)) return *u;
    pooled_heads = std::move(std::get<std::unique_ptr<region_heads>>(made));
    p.heads.clear();
  }
  const layer_decl& proposal = p.proposal();
  const cv::Ptr<cv::dnn::Layer> step = loaded_layer(p.trunk_net, proposal);
  // The cast gives null both for a layer that was not found and for one of another class.
  // run_proposals relies on this check and uses its own cast without testing it.
  if (!dynamic_cast<const proposal_layer*>(step.get()))
    return unsupported_layer{proposal.name, proposal.type, refusal::proposal_step, "not the proposal step"};
  const std::set<std::string> channels_last = channels_last_blobs(p);
  // int8: the blobs the trunk's int8 layers read come out too, for forward_observed.
  const std::vector<std::string> trunk_int8 =
      int8 ? int8_reads(p.trunk, layer_kind::convolution) : std::vector<std::string>{};
  std::vector<std::string> outputs = p.outputs;
  std::vector<std::pair<std::string, int>> observed;
  // Blobs not yet returned are added behind p.outputs, so the existing positions stay valid. With
  // outputs a, b and int8 reads data, b, c the trunk returns a, b, c, and observed holds data at
  // -1 (the image itself), b at 1 and c at 2.
  for (const auto& b : trunk_int8) {
    auto at = std::find(outputs.begin(), outputs.end(), b);
    if (b != "data" && at == outputs.end()) at = outputs.insert(outputs.end(), b);
    observed.emplace_back(b, b == "data" ? -1 : static_cast<int>(at - outputs.begin()));
  }
  // Copied before the layers are moved into the single-precision trunk; use_int8 builds the int8
  // trunk from this copy.
  std::vector<parsed_layer> source = int8 ? p.trunk : std::vector<parsed_layer>{};
  std::unique_ptr<primitive_sequence> trunk;
  try {
    trunk = std::make_unique<primitive_sequence>(std::move(p.trunk), "data", outputs, run_as, channels_last);
  } catch (const layer_failure& e) {
    return unsupported_layer{e.name, e.type, refusal::placement, e.what()};
  }
  std::unique_ptr<dnnl_net> net(new dnnl_net(std::move(trunk), precision));
  net->channels_last_ = channels_last;
  // Without the blobs added for observing: run_steps counts back from this length, and use_int8
  // builds a trunk that returns just these.
  net->trunk_outputs_ = p.outputs;
  net->int8_inputs_ = trunk_int8;
  net->observed_trunk_ = std::move(observed);
  net->int8_trunk_source_ = std::move(source);
  net->proposal_ = step;
  std::size_t k = 0;
  // k advances only for trunk blobs, matching the order of p.outputs; im_info is passed to
  // run_proposals by the caller and is marked -1.
  for (const auto& b : proposal.bottoms) net->proposal_inputs_.push_back(b == "im_info" ? -1 : static_cast<int>(k++));
  // Asked at the end of the trunk, as the heads see the blobs only once it has run. make_steps
  // uses the answer to choose unsigned int8 inputs.
  if (int8)
    for (const auto& b : p.head_blobs)
      if (non_negative(net->int8_trunk_source_, net->int8_trunk_source_.size(), b)) net->non_negative_features_.insert(b);
  if (pooled_heads) {
    // Heads with convolutions run in single precision in int8 too.
    net->pooled_heads_ = std::move(pooled_heads);
    net->fp32_heads_ = std::move(pooled_compute);
    net->pooled_features_ = std::move(pooled_features);
    return net;
  }
  if (auto u = net->make_steps(std::move(p.heads), p.head_blobs)) return *u;
  return net;
}

std::optional<unsupported_layer> dnnl_net::make_steps(std::vector<parsed_layer> heads,
                                                      const std::vector<std::string>& blobs) {
  // The copy is taken before the ReLUs are folded, so it holds the layers as they were read.
  head_layers_ = heads;
  fold_relus(heads, {layer_kind::inner_product});
  // Slots of the heads: 0 rois, then the trunk blobs, then each step's top.
  std::map<std::string, int> slot{{"rois", 0}};
  // With one trunk blob c, rois is slot 0, c is slot 1 and the first step's top is slot 2. slots_
  // ends as the number of slots run_steps allocates.
  slots_ = 1;
  for (const auto& b : blobs) slot[b] = slots_++;
  head_trunk_blobs_ = blobs;
  const bool int8 = precision_ == network_precision::int8;
  const row_setup setup{engine_, stream_, int8 ? network_precision::fp32 : precision_, channels_last_,
                        head_weights_.get()};
  for (std::size_t i = 0; i < heads.size(); ++i) {
    parsed_layer& l = heads[i];
    head_step s;
    // The first int8 step reading a blob hands it on.
    if (int8 && runs_in_int8(heads, i, layer_kind::inner_product) &&
        std::find(int8_inputs_.begin(), int8_inputs_.end(), l.bottoms[0]) == int8_inputs_.end()) {
      s.observed = l.bottoms[0];
      int8_inputs_.push_back(s.observed);
    }
    if (int8 && l.kind == layer_kind::inner_product) {
      if (runs_in_int8(heads, i, layer_kind::inner_product)) {
        // A copy made before the row form takes the layer, so that use_int8 can still build the
        // int8 step from it.
        s.int8_source = std::make_shared<parsed_layer>(l);
        s.int8_unsigned = non_negative(heads, i, l.bottoms[0], non_negative_features_);
      } else {
        fp32_heads_.emplace_back(l.name, l.type);
      }
    }
    // Bottoms are looked up before the tops are entered. A layer working in place thus reads the
    // old slot and writes a new one, and the steps after it find the new slot under the same name.
    for (const auto& b : l.bottoms) s.bottoms.push_back(slot.at(b));
    for (const auto& t : l.tops) {
      s.tops.push_back(slots_++);
      slot[t] = s.tops.back();
    }
    try {
      s.step = rules_for(l.kind).row(l, setup);
    } catch (const dnnl::error& e) {
      return unsupported_layer{l.name, l.type, refusal::onednn, fmt::format("oneDNN: {}", e.what())};
    }
    heads_.push_back(std::move(s));
  }
  // Looked up after the loop, so that an output changed in place resolves to its last writer's
  // slot.
  cls_prob_ = slot.at("cls_prob");
  bbox_pred_ = slot.at("bbox_pred");
  // In bf16 the inner products hold their weights in bfloat16 only (in the
  // store, which every executor reads): the layers kept for executors keep
  // no single-precision copy.
  if (precision_ == network_precision::bf16)
    for (parsed_layer& l : head_layers_)
      if (l.kind == layer_kind::inner_product) l.weights.release();
  return std::nullopt;
}

detection_rows dnnl_net::forward(const cv::Mat& data, const float im_info[3], int threads) {
  run_trunk(data, threads);
  return run_heads(run_proposals(im_info));
}

detection_rows dnnl_net::forward_observed(const cv::Mat& data, const float im_info[3], int threads,
                                          const blob_observer& seen) {
  if (precision_ != network_precision::int8)
    throw std::logic_error("dnnl_net::forward_observed: the network does not run in int8");
  if (int8_made_) throw std::logic_error("dnnl_net::forward_observed after use_int8");
  const std::vector<cv::Mat>& trunk = run_trunk(data, threads);
  // Trunk blobs are handed over before the heads run; the heads' own blobs follow from run_steps.
  // The observer sees plain layout even where the trunk returns channels-last.
  for (const auto& [blob, k] : observed_trunk_) {
    if (k < 0) seen(blob, data);
    else if (channels_last_.count(blob)) seen(blob, plain_from_channels_last(trunk[static_cast<std::size_t>(k)]));
    else seen(blob, trunk[static_cast<std::size_t>(k)]);
  }
  // Clears observer_ on every way out, exceptions included. The pointer refers to the caller's
  // observer, and a later forward() would otherwise call it after it may be gone.
  struct reset {
    const blob_observer*& o;
    ~reset() { o = nullptr; }
  } const done{observer_};
  observer_ = &seen;
  return run_heads(run_proposals(im_info));
}

const std::vector<cv::Mat>& dnnl_net::run_trunk(const cv::Mat& data, int threads) {
  // The setting stays in force after this call, so the proposal step and the heads run from the
  // same thread use the count too. OpenMP needs at least one thread, hence the lower bound.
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
  // Mat cannot wrap const data, hence the cast; the clone gives the layer its own copy, so the
  // caller's array is neither written nor kept.
  const cv::Mat info = cv::Mat(1, 3, CV_32F, const_cast<float*>(im_info)).clone();
  for (int k : proposal_inputs_) proposal_inputs.push_back(k < 0 ? info : trunk[static_cast<std::size_t>(k)]);
  const cv::Mat rois_all = rows_of(run_opencv_layer(*proposal_, proposal_inputs, proposal_storage_).at(0));
  const auto* step = dynamic_cast<const proposal_layer*>(proposal_.get());
  // The layer's output can have more rows than it found proposals; real_rows() tells how many
  // count. The smaller of the two keeps rowRange within the matrix.
  const int real = std::min(step->real_rows(), rois_all.rows);
  // rowRange is a view on the layer's output, not a copy. Without proposals the result still has
  // five columns, so callers find the usual width.
  return real > 0 ? rois_all.rowRange(0, real) : cv::Mat(0, 5, CV_32F);
}

detection_rows dnnl_net::run_heads(const cv::Mat& rois) {
  if (!trunk_out_) throw std::logic_error("dnnl_net::run_heads before run_trunk");
  // Reset here because each row step adds its own count; region_heads reports a total, which
  // replaces it.
  head_macs_ = 0;
  if (!pooled_heads_) return run_steps(rois);
  const std::vector<cv::Mat>& trunk = *trunk_out_;
  std::vector<cv::Mat> features;
  for (int k : pooled_features_) features.push_back(trunk[static_cast<std::size_t>(k)]);
  // Very small (denormal) floats make arithmetic slow; within this scope the thread treats them as
  // zero, and its former setting returns at the end.
  const cv::details::FPDenormalsIgnoreHintScope flush_denormals;
  const region_heads::outputs out = pooled_heads_->run(features, rois);
  head_macs_ = pooled_heads_->last_macs();
  return {rois, out.cls_prob, out.bbox_pred};
}

detection_rows dnnl_net::run_steps(const cv::Mat& rois) {
  if (rois.rows == 0) {
    // No proposal: empty rows of the widths the steps give.
    std::map<int, int> width;
    // Passes column counts from step to step as run_steps would pass values, without running any.
    // A step whose first bottom has no known width is given -1, and a negative answer is not
    // recorded, so that top ends with zero columns.
    for (const auto& s : heads_) {
      const int in = !s.bottoms.empty() && width.count(s.bottoms[0]) ? width[s.bottoms[0]] : -1;
      const std::vector<int> w = s.step->top_columns(in);
      for (std::size_t t = 0; t < s.tops.size() && t < w.size(); ++t)
        if (w[t] >= 0) width[s.tops[t]] = w[t];
    }
    const auto cols = [&](int slot) { return cv::Mat(0, width.count(slot) ? width[slot] : 0, CV_32F); };
    // Observers still hear of each head blob they wait for, as an empty matrix of the right width
    // where it is known.
    if (observer_)
      for (const auto& s : heads_)
        if (!s.observed.empty() && !s.bottoms.empty()) (*observer_)(s.observed, cols(s.bottoms[0]));
    return {rois, cols(cls_prob_), cols(bbox_pred_)};
  }
  const std::vector<cv::Mat>& trunk = *trunk_out_;
  std::vector<cv::Mat> slots(static_cast<std::size_t>(slots_));
  slots[0] = rois;
  // With trunk outputs a, b, c and head blob c, slot 1 is trunk[3 - 1 + 0], which is c. Counting
  // from trunk.size() would go wrong in int8, where observed blobs may follow.
  for (std::size_t i = 0; i < head_trunk_blobs_.size(); ++i)
    slots[i + 1] = trunk[trunk_outputs_.size() - head_trunk_blobs_.size() + i];
  const cv::details::FPDenormalsIgnoreHintScope flush_denormals;
  std::vector<cv::Mat> inputs;
  for (auto& s : heads_) {
    inputs.clear();
    for (int b : s.bottoms) inputs.push_back(slots[static_cast<std::size_t>(b)]);
    // Called before the step runs, so the observer gets the values the int8 layer will read.
    if (observer_ && !s.observed.empty()) (*observer_)(s.observed, inputs.at(0));
    // Steps with one top return it directly; the others, such as those splitting a blob, go
    // through run_tops, whose results are in the order of the tops.
    if (s.tops.size() == 1) {
      slots[static_cast<std::size_t>(s.tops[0])] = s.step->run(inputs, head_macs_);
      continue;
    }
    std::vector<cv::Mat> out = s.step->run_tops(inputs, head_macs_);
    for (std::size_t t = 0; t < s.tops.size(); ++t) slots[static_cast<std::size_t>(s.tops[t])] = std::move(out.at(t));
  }
  return {rois, rows_of(slots[static_cast<std::size_t>(cls_prob_)]), rows_of(slots[static_cast<std::size_t>(bbox_pred_)])};
}

// Switches the network from single precision to int8, once, with ranges by blob name. The new
// trunk and steps are built aside first, so if one of them throws, the network goes on running as
// before.
void dnnl_net::use_int8(const int8_ranges& ranges) {
  if (precision_ != network_precision::int8)
    throw std::logic_error("dnnl_net::use_int8: the network does not run in int8");
  if (int8_made_) throw std::logic_error("dnnl_net::use_int8 called twice");
  check_int8_ranges(int8_inputs_, ranges);
  auto trunk = std::make_unique<primitive_sequence>(int8_trunk_source_, "data", trunk_outputs_, ranges, channels_last_);
  // The heads' inner products, made before anything changes.
  const row_setup setup{engine_, stream_, network_precision::fp32, channels_last_};
  // Same length as heads_; an entry stays null where the step keeps running as it is.
  std::vector<std::unique_ptr<row_step>> steps(heads_.size());
  for (std::size_t i = 0; i < heads_.size(); ++i) {
    head_step& s = heads_[i];
    if (!s.int8_source) continue;
    parsed_layer& l = *s.int8_source;
    // by_blob is searched under the inner product's input blob, so the range applied is the one
    // observed under that name. The description has to be set before the step is made from the
    // layer.
    l.int8 = std::make_shared<const int8_layer>(int8_description(l, ranges.by_blob.at(l.bottoms[0]), s.int8_unsigned));
    try {
      steps[i] = int8_inner_product_rows(l, setup);
    } catch (const dnnl::error& e) {
      throw std::runtime_error(fmt::format("layer '{}' ({}) in int8: oneDNN: {}", l.name, l.type, e.what()));
    }
  }
  // Nothing is built from here on, only swapped. Dropping int8_source frees this step's hold on
  // the source layer.
  for (std::size_t i = 0; i < heads_.size(); ++i)
    if (steps[i]) {
      heads_[i].step = std::move(steps[i]);
      heads_[i].int8_source.reset();
    }
  std::vector<std::pair<std::string, std::string>> fp32 = trunk->fp32_layers();
  fp32.insert(fp32.end(), fp32_heads_.begin(), fp32_heads_.end());
  trunk_ = std::move(trunk);
  // The old results belonged to the trunk just replaced. Clearing the pointer makes run_proposals
  // and run_heads throw until run_trunk has run the new one.
  trunk_out_ = nullptr;
  int8_trunk_source_.clear();
  int8_made_ = true;
  // Covers the trunk's layers left in single precision and the heads' collected while building, so
  // the log shows what int8 did not reach.
  for (const auto& [name, type] : fp32) log::info("network precision int8: layer '{}' ({}) runs in fp32", name, type);
}

}  // namespace odp::onednn
