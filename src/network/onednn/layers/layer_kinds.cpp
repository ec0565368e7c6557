/*
 * Holds one static table with a row for each Caffe layer type and answers every lookup from it, by
 * type name or by kind. A row carries function pointers that parse, build, run on rows and fold a
 * layer, so callers reach a kind's code through its row and must check the pointers that may be
 * null. Row order matters twice: fusions run from the top down, and a search by kind stops at the
 * first match. The blob helpers treat the layer list as a sequence in which a layer reads its
 * bottoms and writes its tops by name.
 */
#include "network/onednn/layers/layer_kinds.h"

#include <algorithm>
#include <stdexcept>

namespace odp::onednn {
namespace {

// Fusions run in this order: BatchNorm and Scale into the convolution
// before it, then residual sums into the convolution, then ReLUs into
// either.
const std::vector<layer_kind_rules>& table() {
  // Built on the first call and never changed after, so the pointers and references handed out by
  // the lookups stay valid until the program ends. BatchNorm's row carries the fold for Scale
  // layers too, which is why Scale's own entry is null.
  static const std::vector<layer_kind_rules> t{
      //  type           kind                         parse                  bottoms, tops  build                threaded rows                across_regions fuse
      {"BatchNorm",    layer_kind::batch_norm,    parse_batch_norm,     1, 1, build_channel_scale, false, nullptr,            nullptr,      fold_scale_shift},
      {"Scale",        layer_kind::scale,         parse_scale,          1, 1, build_channel_scale, false, nullptr,            nullptr,      nullptr},
      {"Eltwise",      layer_kind::eltwise,       parse_eltwise,        0, 1, build_eltwise,       false, nullptr,            nullptr,      fuse_residual_sums},
      {"ReLU",         layer_kind::relu,          parse_relu,           1, 1, build_relu,          false, relu_rows,          nullptr,      fold_relus_into_convolutions},
      {"Convolution",  layer_kind::convolution,   parse_convolution,    1, 1, build_convolution,   true,  nullptr,            nullptr,      nullptr},
      {"Deconvolution", layer_kind::deconvolution, parse_deconvolution, 1, 1, build_deconvolution, true, nullptr,          nullptr,      nullptr},
      {"Pooling",      layer_kind::pooling,       parse_pooling,        1, 1, build_pooling,       false, nullptr,            nullptr,      nullptr},
      {"LRN",          layer_kind::lrn,           parse_lrn,            1, 1, build_lrn,           false, nullptr,            nullptr,      nullptr},
      {"InnerProduct", layer_kind::inner_product, parse_inner_product,  1, 1, build_inner_product, true,  inner_product_rows, along_axis_0,      nullptr},
      {"Softmax",      layer_kind::softmax,       parse_softmax,        1, 1, build_softmax,       false, softmax_rows,       along_axis_0, nullptr},
      {"Dropout",      layer_kind::dropout,       parse_dropout,        1, 1, build_dropout,       false, dropout_rows,       nullptr,      nullptr},
      {"Concat",       layer_kind::concat,        parse_concat,         0, 1, build_concat,        false, concat_rows,        along_axis_0, nullptr},
      {"Reshape",      layer_kind::reshape,       parse_reshape,        1, 1, build_reshape,       false, nullptr,            along_axis_0, nullptr},
      {"Flatten",      layer_kind::flatten,       parse_flatten,        1, 1, build_reshape,       false, flatten_rows,       along_axis_0, nullptr},
      {"Power",        layer_kind::power,         parse_power,          1, 1, build_activation,    false, activation_rows,    nullptr,      nullptr},
      {"ELU",          layer_kind::elu,           parse_elu,            1, 1, build_activation,    false, activation_rows,    nullptr,      nullptr},
      {"Sigmoid",      layer_kind::sigmoid,       parse_no_params,      1, 1, build_activation,    false, activation_rows,    nullptr,      nullptr},
      {"TanH",         layer_kind::tanh,          parse_no_params,      1, 1, build_activation,    false, activation_rows,    nullptr,      nullptr},
      {"PReLU",        layer_kind::prelu,         parse_prelu,          1, 1, build_prelu,         false, prelu_rows,         nullptr,      nullptr},
      {"Split",        layer_kind::split,         parse_split,          1, 0, build_split,         false, split_rows,         nullptr,      nullptr},
      {"Slice",        layer_kind::slice,         parse_slice,          1, 0, build_slice,         false, slice_rows,         along_axis_0, nullptr},
      {"Crop",         layer_kind::crop,          parse_crop,           2, 1, build_crop,          false, crop_rows,          along_axis_0, nullptr},
      {"ROIPooling",   layer_kind::roi_pooling,   parse_region_pooling, 2, 1, nullptr,             false, region_pooling_rows, nullptr,     nullptr},
      {"PSROIPooling", layer_kind::roi_pooling,   parse_region_pooling, 2, 1, nullptr,             false, region_pooling_rows, nullptr,     nullptr},
  };
  return t;
}

}  // namespace

// The match is exact and case-sensitive; an unknown type gives null, which the caller must test
// before using the rules.
const layer_kind_rules* rules_for_type(const std::string& type) {
  for (const auto& r : table())
    if (type == r.type) return &r;
  return nullptr;
}

// ROIPooling and PSROIPooling share a kind, so this returns the ROIPooling row for both. That
// works while the two rows differ in nothing but the type name; a difference added later could be
// seen only through rules_for_type.
const layer_kind_rules& rules_for(layer_kind kind) {
  for (const auto& r : table())
    if (r.kind == kind) return r;
  // Reached only when an enum value has no row in the table, a programming error rather than a bad
  // network, hence logic_error and not null.
  throw std::logic_error("a layer kind without rules");
}

// Each fusion gets the whole list as the ones before it left it, and may remove layers, so indices
// or references into the list taken before this call may no longer hold.
void apply_fusions(std::vector<parsed_layer>& layers) {
  for (const auto& r : table())
    if (r.fuse) r.fuse(layers);
}

bool reads(const parsed_layer& l, const std::string& blob) {
  return std::find(l.bottoms.begin(), l.bottoms.end(), blob) != l.bottoms.end();
}

bool writes(const parsed_layer& l, const std::string& blob) {
  return std::find(l.tops.begin(), l.tops.end(), blob) != l.tops.end();
}

// The search starts at i + 1, so a layer that works in place is not found as the reader of its own
// output. It does not stop at a layer that overwrites the blob without reading it. With 5 layers
// and i = 4 it returns 5, which must not be used as an index.
std::size_t next_reader(const std::vector<parsed_layer>& layers, std::size_t i, const std::string& blob) {
  std::size_t j = i + 1;
  while (j < layers.size() && !reads(layers[j], blob)) ++j;
  return j;
}

// For a Reshape with axis 0, a shape of {300, 4} gives the message, while {0, 84} and {-1, 21}
// give null; the test for an empty shape must come before shape[0] is read. The text is a literal,
// so the caller does not free it.
const char* along_axis_0(const parsed_layer& l) {
  // A Reshape from axis 0 changes the first axis unless its first dim is
  // 0 (copied) or -1 (what the others leave, the regions).
  const bool first_axis =
      l.kind == layer_kind::reshape
          ? l.axis == 0 && !l.shape.empty() && l.shape[0] != 0 && l.shape[0] != -1
          : l.axis == 0;
  return first_axis ? "across the regions (axis 0)" : nullptr;
}

}  // namespace odp::onednn
