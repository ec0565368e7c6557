#include "network/regions/proposal_cut.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace odp {
namespace {

// Quoted for the protobuf text format.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool writes(const layer_decl& l, const std::string& blob) {
  return std::find(l.tops.begin(), l.tops.end(), blob) != l.tops.end();
}

}  // namespace

std::optional<proposal_flow> flow_at_proposals(const net_decl& def, const std::string& rois_layer) {
  const auto& layers = def.layers;
  const std::size_t n = layers.size();
  proposal_flow f;
  while (f.proposal < n && layers[f.proposal].name != rois_layer) ++f.proposal;
  if (f.proposal == n) return std::nullopt;
  f.from.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& b : layers[i].bottoms) f.from[i].push_back(f.writer.count(b) ? f.writer.at(b) : -1);
    for (const auto& t : layers[i].tops) f.writer[t] = static_cast<int>(i);
  }
  f.on_regions.assign(n, false);
  f.needed.assign(n, false);
  for (std::size_t i = f.proposal; i < n; ++i)
    f.on_regions[i] = i == f.proposal || std::any_of(f.from[i].begin(), f.from[i].end(), [&](int w) {
                        return w >= 0 && f.on_regions[static_cast<std::size_t>(w)];
                      });
  for (const char* out : {"cls_prob", "bbox_pred"})
    if (f.writer.count(out)) f.needed[static_cast<std::size_t>(f.writer.at(out))] = true;
  for (std::size_t j = n; j-- > 0;)
    if (f.needed[j])
      for (int w : f.from[j])
        if (w >= 0) f.needed[static_cast<std::size_t>(w)] = true;
  return f;
}

heads_cut_result cut_heads(const net_decl& def, const std::string& text, const std::string& rois_layer) {
  const auto& layers = def.layers;
  const std::optional<proposal_flow> flow = flow_at_proposals(def, rois_layer);
  if (!flow) return {std::nullopt, fmt::format("no layer '{}' to cut the network at", rois_layer)};
  const std::size_t p = flow->proposal;
  // OpenCV builds a network from definition text only, so its trunk is the
  // text up to the proposal step and its heads are the layers written after
  // the step that cls_prob and bbox_pred need, in the definition's order: a
  // trunk layer that the text writes after the step runs among OpenCV's
  // heads (on the trunk's blobs, once per image, as OpenCV's whole pass
  // would), where oneDNN, which takes the layers themselves, puts it in its
  // trunk.
  std::vector<std::size_t> chosen;
  for (std::size_t i = p + 1; i < layers.size(); ++i)
    if (flow->needed[i]) chosen.push_back(i);
  if (chosen.empty()) return {std::nullopt, "no layer after the proposal step makes cls_prob or bbox_pred"};

  heads_cut cut;
  // In file order: a blob a head layer reads before any head layer writes
  // it is an input of the heads.
  std::set<std::string> produced, listed;
  bool reads_proposals = false;
  for (std::size_t i : chosen) {
    const layer_decl& l = layers[i];
    for (const auto& b : l.bottoms) {
      if (produced.count(b) || listed.count(b)) continue;
      listed.insert(b);
      heads_cut::input in{b, "", 0};
      const layer_decl* producer = nullptr;
      for (std::size_t k = 0; k <= p; ++k)
        if (writes(layers[k], b)) producer = &layers[k];
      if (producer) {
        in.layer = producer->name;
        in.output = static_cast<int>(std::find(producer->tops.begin(), producer->tops.end(), b) -
                                     producer->tops.begin());
        reads_proposals = reads_proposals || producer == &layers[p];
      } else if (std::find(def.inputs.begin(), def.inputs.end(), b) == def.inputs.end()) {
        return {std::nullopt,
                fmt::format("layer '{}' of the heads reads '{}', which no layer before it makes", l.name, b)};
      }
      cut.inputs.push_back(std::move(in));
    }
    for (const auto& t : l.tops) produced.insert(t);
    cut.layers.push_back(l.name);
  }
  if (!reads_proposals)
    return {std::nullopt, fmt::format("the heads read no output of the proposal step '{}'", rois_layer)};
  for (const char* out : {"cls_prob", "bbox_pred"}) {
    if (!produced.count(out)) return {std::nullopt, fmt::format("'{}' is not made after the proposal step", out)};
    std::string& name = std::string(out) == "cls_prob" ? cut.cls_prob_layer : cut.bbox_pred_layer;
    for (std::size_t i : chosen)
      if (writes(layers[i], out)) name = layers[i].name;
  }

  // The trunk: the text without the entries after the proposal step.
  std::size_t from = 0;
  for (std::size_t i = p + 1; i < layers.size(); ++i) {
    cut.trunk_definition += text.substr(from, layers[i].text_begin - from);
    from = layers[i].text_end;
  }
  cut.trunk_definition += text.substr(from);
  // The heads: their inputs, then their entries as written.
  cut.heads_definition = "name: \"heads\"\n";
  for (const auto& in : cut.inputs) cut.heads_definition += "input: " + quoted(in.blob) + "\n";
  for (std::size_t i : chosen)
    cut.heads_definition += text.substr(layers[i].text_begin, layers[i].text_end - layers[i].text_begin) + "\n";
  return {std::move(cut), ""};
}

}  // namespace odp
