#pragma once
// A two-stage network cut at its proposal step into two networks of their
// own: the trunk (everything up to and including the proposal step) and the
// region heads (the layers after it that cls_prob and bbox_pred need, of
// any type), whose inputs are the trunk's blobs they read (feature maps,
// the proposal step's tops, network inputs). A back end runs the trunk
// once per image and then the heads on exactly the real proposals, so an
// image with few proposals costs little more than the trunk; OpenCV alone
// fixes every blob's shape when it sets a network up, so inside one
// network the heads would always run on the padded rows.
#include <optional>
#include <string>
#include <vector>

#include "network/net_definition.h"

namespace odp {

struct heads_plan {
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

struct heads_split {
  std::optional<heads_plan> plan;
  std::string reason;  // why there is no plan
};

// The plan for the definition `def` scanned from `text`, cut at the layer
// `rois_layer` (the proposal step); no plan, with the reason, when the
// heads do not read the proposal step's tops, or a blob they read has no
// producer.
heads_split plan_heads(const net_decl& def, const std::string& text, const std::string& rois_layer);

}  // namespace odp
