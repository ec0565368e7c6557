#pragma once
// A two-stage network cut at its proposal step, once, by data flow: which
// layers depend on the proposal step's regions (the heads) and which the
// outputs cls_prob and bbox_pred need (proposal_flow). Both back ends cut
// by it: oneDNN takes the layers themselves (dnnl_net), OpenCV two
// networks of their own made from the definition's text (heads_cut): the
// trunk (everything up to and including the proposal step) and the region
// heads, whose inputs are the trunk's blobs they read (feature maps, the
// proposal step's tops, network inputs). A back end runs the trunk once
// per image and then the heads on exactly the real proposals, so an image
// with few proposals costs little more than the trunk; OpenCV fixes every
// blob's shape when it sets a network up, so inside one network the heads
// would always run on the padded rows.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "network/files/net_definition.h"

namespace odp {

struct proposal_flow {
  std::size_t proposal = 0;  // the proposal step's index among the layers
  // Per layer and bottom: the layer that last wrote that blob before it,
  // -1 for a network input.
  std::vector<std::vector<int>> from;
  std::map<std::string, int> writer;  // per blob: the last layer writing it
  // Per layer: it depends on the proposal step's regions (the step itself
  // included); cls_prob or bbox_pred needs it.
  std::vector<bool> on_regions, needed;
};

// The data flow of `def` around the layer `rois_layer`, or nothing when
// there is no such layer.
std::optional<proposal_flow> flow_at_proposals(const net_decl& def, const std::string& rois_layer);

struct heads_cut {
  // One input of the heads network, named as the blob it stands for.
  struct input {
    std::string blob;
    // Where the trunk's pass leaves it: output `output` of trunk layer
    // `layer`; `layer` empty for a network input (fed as given).
    std::string layer;
    int output = 0;
  };
  std::vector<input> inputs;        // in the order the heads definition declares them
  std::vector<std::string> layers;  // the heads' layers, in the definition's order
  // Definitions in the protobuf text format: the original text without the
  // layers after the proposal step, and `input:` entries for `inputs`
  // followed by the heads' layer entries as written.
  std::string trunk_definition, heads_definition;
  // The heads' layers whose first outputs are cls_prob and bbox_pred.
  std::string cls_prob_layer, bbox_pred_layer;
};

struct heads_cut_result {
  std::optional<heads_cut> cut;
  std::string reason;  // why there is no cut
};

// OpenCV's two networks for the definition `def` scanned from `text`, cut
// at the layer `rois_layer` (the proposal step); none, with the reason,
// when the heads do not read the proposal step's tops, or a blob they read
// has no producer.
heads_cut_result cut_heads(const net_decl& def, const std::string& text, const std::string& rois_layer);

}  // namespace odp
