/*
 * Converts a network precision to text and back, the parser matching against the names that the
 * printing function gives, so both directions use one spelling and differing case is refused.
 */
#include <od_pred/network_precision.h>

#include <stdexcept>

#include <fmt/format.h>

namespace odp {

std::string network_precision_name(network_precision p) {
  switch (p) {
    case network_precision::bf16: return "bf16";
    case network_precision::int8: return "int8";
    // Leaves the switch for the common return, which also covers values that are no enumerator.
    case network_precision::fp32: break;
  }
  return "fp32";
}

network_precision network_precision_named(const std::string& text) {
  for (network_precision p : {network_precision::fp32, network_precision::bf16, network_precision::int8})
    if (network_precision_name(p) == text) return p;
  throw std::invalid_argument(
      fmt::format("unknown network precision '{}' (expected fp32, bf16 or int8)", text));
}

}  // namespace odp
