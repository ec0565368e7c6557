/*
 * Cuts a two-stage network's definition in two at its proposal layer. A backward walk over the
 * layers picks those after the cut that the two result blobs depend on, and a forward walk over
 * the picked layers traces each blob they read to a trunk layer or a network input. The two new
 * definitions are then sliced out of the original text at the offsets recorded in each layer_decl,
 * so `text` has to be the very string that `def` was scanned from. The first check that fails ends
 * the work with a reason in place of a plan.
 */
#include "network/heads_plan.h"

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

heads_split plan_heads(const net_decl& def, const std::string& text, const std::string& rois_layer) {
  const auto& layers = def.layers;
  const auto proposal = std::find_if(layers.begin(), layers.end(),
                                     [&](const layer_decl& l) { return l.name == rois_layer; });
  if (proposal == layers.end())
    return {std::nullopt, fmt::format("no layer '{}' to cut the network at", rois_layer)};
  const std::size_t p = static_cast<std::size_t>(proposal - layers.begin());

  // Walking back from the end: the layers after the proposal step that
  // cls_prob and bbox_pred need.
  std::set<std::string> needed{"cls_prob", "bbox_pred"};
  std::vector<std::size_t> chosen;
  // The test sees i before the decrement, so the body runs from the last layer down to p + 1, and
  // not at all when the proposal step is the last layer.
  for (std::size_t i = layers.size(); i-- > p + 1;) {
    const layer_decl& l = layers[i];
    if (!std::any_of(l.tops.begin(), l.tops.end(), [&](const std::string& t) { return needed.count(t) > 0; }))
      continue;
    // Tops go before bottoms are added: a layer working in place has the same blob as both, and
    // the blob must stay needed so that its earlier writer is chosen too.
    for (const auto& t : l.tops) needed.erase(t);
    for (const auto& b : l.bottoms) needed.insert(b);
    chosen.push_back(i);
  }
  std::reverse(chosen.begin(), chosen.end());
  if (chosen.empty())
    return {std::nullopt, "no layer after the proposal step makes cls_prob or bbox_pred"};

  heads_plan plan;
  // In file order: a blob a head layer reads before any head layer writes
  // it is an input of the heads.
  std::set<std::string> produced, listed;
  bool reads_proposals = false;
  for (std::size_t i : chosen) {
    const layer_decl& l = layers[i];
    for (const auto& b : l.bottoms) {
      if (produced.count(b) || listed.count(b)) continue;
      listed.insert(b);
      heads_plan::input in{b, "", 0};
      const layer_decl* producer = nullptr;
      // There is no break, so the last writer up to the cut wins: after in-place layers, that is
      // the one whose result the heads read.
      for (std::size_t k = 0; k <= p; ++k)
        if (writes(layers[k], b)) producer = &layers[k];
      if (producer) {
        in.layer = producer->name;
        in.output = static_cast<int>(std::find(producer->tops.begin(), producer->tops.end(), b) -
                                     producer->tops.begin());
        reads_proposals = reads_proposals || producer == &*proposal;
      } else if (std::find(def.inputs.begin(), def.inputs.end(), b) == def.inputs.end()) {
        return {std::nullopt, fmt::format("layer '{}' of the heads reads '{}', which no layer before "
                                          "it makes",
                                          l.name, b)};
      }
      plan.inputs.push_back(std::move(in));
    }
    for (const auto& t : l.tops) produced.insert(t);
    plan.layers.push_back(l.name);
  }
  if (!reads_proposals)
    return {std::nullopt, fmt::format("the heads read no output of the proposal step '{}'", rois_layer)};
  // One of the two blobs is enough to make `chosen` non-empty, so each is checked here; one
  // written only in the trunk ends in this reason.
  for (const char* out : {"cls_prob", "bbox_pred"}) {
    if (!produced.count(out))
      return {std::nullopt, fmt::format("'{}' is not made after the proposal step", out)};
    std::string& name = std::string(out) == "cls_prob" ? plan.cls_prob_layer : plan.bbox_pred_layer;
    for (std::size_t i : chosen)
      if (writes(layers[i], out)) name = layers[i].name;
  }

  // The trunk: the text without the entries after the proposal step.
  std::size_t from = 0;
  // Keeps whatever lies between the removed entries. With entries at [100, 150) and [152, 200),
  // the trunk gets 0 to 100, 150 to 152 and 200 to the end.
  for (std::size_t i = p + 1; i < layers.size(); ++i) {
    plan.trunk_definition += text.substr(from, layers[i].text_begin - from);
    from = layers[i].text_end;
  }
  plan.trunk_definition += text.substr(from);
  // The heads: their inputs, then their entries as written.
  plan.heads_definition = "name: \"heads\"\n";
  for (const auto& in : plan.inputs) plan.heads_definition += "input: " + quoted(in.blob) + "\n";
  for (std::size_t i : chosen)
    plan.heads_definition +=
        text.substr(layers[i].text_begin, layers[i].text_end - layers[i].text_begin) + "\n";
  return {std::move(plan), ""};
}

}  // namespace odp
