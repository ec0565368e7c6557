#include "network/heads_plan.h"

#include <algorithm>
#include <map>
#include <set>

namespace odp {

bool runs_per_region(const std::string& type) {
  static const std::set<std::string> types{"ROIPooling", "InnerProduct", "ReLU", "Dropout",
                                           "Softmax"};
  return types.count(type) > 0;
}

std::optional<heads_plan> plan_heads(const net_decl& def, const std::string& rois_layer) {
  const auto& layers = def.layers;
  const auto proposal = std::find_if(layers.begin(), layers.end(),
                                     [&](const layer_decl& l) { return l.name == rois_layer; });
  if (proposal == layers.end()) return std::nullopt;
  const std::size_t p = static_cast<std::size_t>(proposal - layers.begin());

  // Walking back from the end: the layers after the proposal step that
  // cls_prob and bbox_pred need.
  std::set<std::string> needed{"cls_prob", "bbox_pred"};
  std::vector<std::size_t> chosen;
  for (std::size_t i = layers.size(); i-- > p + 1;) {
    const layer_decl& l = layers[i];
    const bool wanted =
        std::any_of(l.tops.begin(), l.tops.end(), [&](const std::string& t) { return needed.count(t) > 0; });
    if (!wanted) continue;
    if (!runs_per_region(l.type) || l.tops.size() != 1 || l.bottoms.empty()) return std::nullopt;
    needed.erase(l.tops[0]);
    for (const auto& b : l.bottoms) needed.insert(b);
    chosen.push_back(i);
  }
  std::reverse(chosen.begin(), chosen.end());

  heads_plan plan;
  std::map<std::string, int> slot_of;  // blob name -> the slot holding its current value
  for (const std::string& blob : needed) {
    const int slot = plan.slots++;
    slot_of[blob] = slot;
    if (blob == "rois" && proposal->tops.size() == 1 && proposal->tops[0] == "rois") {
      plan.rois_slot = slot;
      continue;
    }
    // The last layer up to the proposal step that writes the blob.
    const layer_decl* producer = nullptr;
    for (std::size_t i = 0; i < p; ++i)
      if (std::find(layers[i].tops.begin(), layers[i].tops.end(), blob) != layers[i].tops.end())
        producer = &layers[i];
    if (!producer || producer->tops.size() != 1) return std::nullopt;
    plan.trunk.push_back({producer->name, slot});
  }
  if (plan.rois_slot < 0) return std::nullopt;  // heads that do not read the proposals

  for (std::size_t i : chosen) {
    const layer_decl& l = layers[i];
    heads_plan::step s;
    s.layer = l.name;
    for (const auto& b : l.bottoms) s.bottoms.push_back(slot_of.at(b));
    s.top = plan.slots++;
    slot_of[l.tops[0]] = s.top;
    plan.steps.push_back(std::move(s));
  }
  plan.cls_prob_slot = slot_of.at("cls_prob");
  plan.bbox_pred_slot = slot_of.at("bbox_pred");
  return plan;
}

}  // namespace odp
