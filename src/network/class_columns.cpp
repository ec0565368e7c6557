/*
 * Stops at the first class whose index has no score column in the network, and names it in the
 * error.
 */
#include "network/class_columns.h"

#include <stdexcept>

#include <fmt/format.h>

namespace odp {

void check_class_columns(const class_index_map& model_index, int num_classes,
                         const std::string& prototxt) {
  // With 21 classes, 0 to 20 pass while -1 and 21 throw; an empty map or a shared index passes.
  for (const auto& [name, index] : model_index)
    if (index < 0 || index >= num_classes)
      throw std::runtime_error(fmt::format(
          "class '{}' has index {}, but network '{}' has {} classes (score columns 0..{}, 0 the "
          "background)",
          name, index, prototxt, num_classes, num_classes - 1));
}

}  // namespace odp
