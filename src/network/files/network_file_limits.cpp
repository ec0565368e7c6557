// Network file limits from the environment.
#include "network/files/network_file_limits.h"

#include <od_pred/limit_value.h>

namespace odp {

// Each variable has its own default; an invalid value in either one throws, so a caller gets both
// limits or none.
network_file_limits network_file_limits_from_environment() {
  network_file_limits limits;
  limits.max_definition_bytes =
      limit_from_environment(max_definition_bytes_variable, default_max_definition_bytes);
  limits.max_weights_bytes =
      limit_from_environment(max_weights_bytes_variable, default_max_weights_bytes);
  return limits;
}

}  // namespace odp
