#include <od_pred/network_precision.h>

#include <stdexcept>

#include <fmt/format.h>

namespace odp {

std::string network_precision_name(network_precision p) {
  return p == network_precision::bf16 ? "bf16" : "fp32";
}

network_precision network_precision_named(const std::string& text) {
  for (network_precision p : {network_precision::fp32, network_precision::bf16})
    if (network_precision_name(p) == text) return p;
  throw std::invalid_argument(
      fmt::format("unknown network precision '{}' (expected fp32 or bf16)", text));
}

}  // namespace odp
