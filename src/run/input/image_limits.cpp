// Image limits from the environment.
#include <od_pred/image_limits.h>

namespace odp {

// Collects the three limits of a run, each looked up under its own environment variable name, with
// the built-in default passed along as the second argument.
image_limits image_limits_from_environment() {
  image_limits limits;
  limits.max_bytes = limit_from_environment(max_image_bytes_variable, default_max_image_bytes);
  limits.max_pixels = limit_from_environment(max_image_pixels_variable, default_max_image_pixels);
  limits.read_ahead_bytes =
      limit_from_environment(read_ahead_bytes_variable, default_read_ahead_bytes);
  return limits;
}

}  // namespace odp
