// The network-definition scanner on any text, and what is read from its
// declaration: the cut at a proposal step and the Python layers' param_str.
// Every outcome other than a declaration or a std::runtime_error naming the
// file (std::invalid_argument naming the layer, for a param_str) is a fault.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "network/regions/proposal_cut.h"
#include "network/files/net_definition.h"
#include "network/regions/proposal_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const odp::net_decl net = odp::scan_net_definition(text, "fuzz.prototxt");
    for (const auto& input : net.inputs) net.producer(input);
    for (const auto& layer : net.layers) {
      const odp::heads_cut_result split = odp::cut_heads(net, text, layer.name);
      if (split.cut && split.cut->trunk_definition.size() > text.size()) __builtin_trap();
      try {
        odp::parse_proposal_param_str(layer.python_param_str, "fuzz_layer");
      } catch (const std::invalid_argument& e) {
        if (std::string(e.what()).find("'fuzz_layer'") == std::string::npos) __builtin_trap();
      }
    }
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find("fuzz.prototxt") == std::string::npos) __builtin_trap();
  }
  return 0;
}
