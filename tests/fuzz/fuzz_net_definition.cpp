// The network-definition scanner on any text. Every outcome other than a
// declaration or a std::runtime_error naming the file is a fault.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "network/net_definition.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const odp::net_decl net = odp::scan_net_definition(text, "fuzz.prototxt");
    for (const auto& input : net.inputs) net.producer(input);
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find("fuzz.prototxt") == std::string::npos) __builtin_trap();
  }
  return 0;
}
