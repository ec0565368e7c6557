#include "network/onednn/int8_layers.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"

namespace odp::onednn {

bool runs_in_int8(const std::vector<parsed_layer>& layers, std::size_t i, layer_kind kind) {
  const parsed_layer& l = layers.at(i);
  if (l.kind != kind || l.bottoms.empty()) return false;
  const std::string& blob = l.bottoms[0];
  for (std::size_t j = i + 1; j < layers.size(); ++j)
    if (writes(layers[j], blob)) return false;
  return true;
}

std::vector<std::string> int8_reads(const std::vector<parsed_layer>& layers, layer_kind kind) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < layers.size(); ++i)
    if (runs_in_int8(layers, i, kind) && std::find(out.begin(), out.end(), layers[i].bottoms[0]) == out.end())
      out.push_back(layers[i].bottoms[0]);
  return out;
}

void check_int8_ranges(const std::vector<std::string>& inputs, const int8_ranges& ranges) {
  for (const auto& blob : inputs) {
    const auto it = ranges.by_blob.find(blob);
    if (it == ranges.by_blob.end())
      throw std::runtime_error(fmt::format("int8 ranges: no range for blob '{}', which an int8 layer reads", blob));
    if (!std::isfinite(it->second) || !(it->second > 0))
      throw std::runtime_error(
          fmt::format("int8 ranges: the range {} of blob '{}' is not a finite number above 0", it->second, blob));
  }
}

}  // namespace odp::onednn
