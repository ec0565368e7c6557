#pragma once
// The region heads of a two-stage network (the layers after the proposal
// step that turn the proposals into cls_prob and bbox_pred) as a list of
// steps the back end can run itself on exactly the real proposals. OpenCV
// fixes every blob's shape when it sets a network up, so inside the network
// the heads always run on the proposal step's padded rows; run one layer at
// a time on blobs of the real row count, they cost only what the real
// proposals need.
#include <optional>
#include <string>
#include <vector>

#include "network/net_definition.h"

namespace odp {

struct heads_plan {
  struct step {
    std::string layer;          // layer name, as OpenCV names it
    std::vector<int> bottoms;   // slots read
    int top = -1;               // slot written
  };
  // Blobs the heads read from the part of the network up to the proposal
  // step: the layer whose first output holds the blob, and its slot.
  struct trunk_blob {
    std::string layer;
    int slot = -1;
  };
  std::vector<trunk_blob> trunk;
  std::vector<step> steps;  // in the definition's order
  int rois_slot = -1, cls_prob_slot = -1, bbox_pred_slot = -1;
  int slots = 0;
};

// Layer types the heads may hold to be run step by step: each computes its
// rows independently of the other rows and nothing is fused into them
// that would change what running them one at a time gives.
bool runs_per_region(const std::string& type);

// The plan for `def`, whose blob 'rois' comes from the layer `rois_layer`;
// nothing when the heads hold a layer of another type or with more than
// one top, or read a network input or another output of the proposal step.
std::optional<heads_plan> plan_heads(const net_decl& def, const std::string& rois_layer);

}  // namespace odp
