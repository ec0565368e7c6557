#pragma once
// Whether a model's class indexes fit a network's output columns.
#include <string>

#include <od_pred/class_maps.h>

namespace odp {

// Throws std::runtime_error naming the first class (in the mapping's order)
// whose index is not a column of a network with `num_classes` score
// columns, the network definition `prototxt` and the valid range.
void check_class_columns(const class_index_map& model_index, int num_classes,
                         const std::string& prototxt);

}  // namespace odp
