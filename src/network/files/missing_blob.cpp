/*
 * Walks the layers in file order with a growing set of written blobs, and throws at the first read
 * that the set cannot satisfy. Only then is the rest of the definition searched for a later
 * writer, to make the message more helpful.
 */
#include "network/files/missing_blob.h"

#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace odp {
namespace {

// The first layer after `from` (an index into def.layers) writing `blob`.
const layer_decl* later_writer(const net_decl& def, std::size_t from, const std::string& blob) {
  for (std::size_t i = from + 1; i < def.layers.size(); ++i)
    for (const auto& top : def.layers[i].tops)
      if (top == blob) return &def.layers[i];
  return nullptr;
}

}  // namespace

void check_bottoms_written(const net_decl& def, const std::string& prototxt) {
  // `input:` entries exist from the start; an Input layer's tops from that
  // layer on.
  std::set<std::string> input_layer_tops, written;
  for (const auto& l : def.layers)
    if (l.type == "Input") input_layer_tops.insert(l.tops.begin(), l.tops.end());
  // def.inputs also lists the tops of Input layers, which must not count as written before their
  // layer is reached.
  for (const auto& in : def.inputs)
    if (!input_layer_tops.count(in)) written.insert(in);
  for (std::size_t i = 0; i < def.layers.size(); ++i) {
    const layer_decl& l = def.layers[i];
    for (const auto& blob : l.bottoms) {
      if (written.count(blob)) continue;
      const layer_decl* later = later_writer(def, i, blob);
      throw std::runtime_error(fmt::format(
          "network definition file '{}': layer '{}' ({}, line {}) reads blob '{}', which no layer before "
          "it writes and no input declares{}",
          prototxt, l.name, l.type, l.line, blob,
          later ? fmt::format(" (layer '{}' at line {} writes it, after the reader)", later->name, later->line)
                : std::string()));
    }
    // Added after the bottoms are checked, so a layer cannot satisfy its own read; an in-place
    // layer needs an earlier writer.
    written.insert(l.tops.begin(), l.tops.end());
  }
}

}  // namespace odp
