#pragma once
// Bounds on the network files (the definition given by `--def`, the weights
// given by `--net`), set by the host through the environment: the largest
// file of each kind that is opened.
#include <cstdint>

namespace odp {

inline constexpr const char* max_definition_bytes_variable = "OD_PRED_MAX_DEFINITION_BYTES";
inline constexpr const char* max_weights_bytes_variable = "OD_PRED_MAX_WEIGHTS_BYTES";
inline constexpr std::uint64_t default_max_definition_bytes = std::uint64_t{64} << 20;  // 64 MiB
inline constexpr std::uint64_t default_max_weights_bytes = std::uint64_t{4} << 30;      // 4 GiB

struct network_file_limits {
  std::uint64_t max_definition_bytes = default_max_definition_bytes;
  std::uint64_t max_weights_bytes = default_max_weights_bytes;
};

// The limits from the process environment (a value that is not a whole
// number above 0 is a std::invalid_argument naming the variable).
network_file_limits network_file_limits_from_environment();

}  // namespace odp
