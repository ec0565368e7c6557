#pragma once
// The three per-class mappings a detector keeps from its model
// configuration: class name to network column index, to drawing colour and
// to confidence threshold. Each keeps the configuration's own order.
#include <cstdint>
#include <string>

#include <od_pred/image.h>
#include <od_pred/ordered_map.h>

namespace odp {

using class_index_map = ordered_map<std::string, std::int64_t>;
using class_color_map = ordered_map<std::string, bgr_color>;
using class_confidence_map = ordered_map<std::string, double>;

}  // namespace odp
