#pragma once
// The error of a network that is loaded but cannot run on one input (an
// image too small for its strides, any fault inside the forward pass for
// that input's shape). It concerns that one image: a folder run marks the
// image failed and goes on, where any other error ends the run.
#include <stdexcept>
#include <string>

namespace odp {

struct image_run_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace odp
