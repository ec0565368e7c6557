/*
 * Turns a network back end into its text and back. The parser searches the printed names
 * themselves, exact case and all, so a value missing from its list could be printed but not read.
 */
#include <od_pred/network_backend.h>

#include <stdexcept>

#include <fmt/format.h>

namespace odp {

std::string network_backend_name(network_backend b) {
  switch (b) {
    case network_backend::onednn: return "onednn";
    case network_backend::opencv: return "opencv";
    // Shares the final return, so a value outside the enumeration also reads "auto".
    case network_backend::automatic: break;
  }
  return "auto";
}

network_backend network_backend_named(const std::string& text) {
  for (network_backend b : {network_backend::automatic, network_backend::onednn, network_backend::opencv})
    if (network_backend_name(b) == text) return b;
  throw std::invalid_argument(
      fmt::format("unknown network back end '{}' (expected auto, onednn or opencv)", text));
}

}  // namespace odp
