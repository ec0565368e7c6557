#pragma once
// The model configuration a detector is built from: which classes the
// network knows, their column indexes in the network output, their drawing
// colours and their confidence thresholds. Each getter is asked once, when a
// detector is constructed; the mappings keep the configuration's own order.
#include <cstdint>
#include <string>

#include "common/image.h"
#include "common/ordered_map.h"

namespace odp {

using class_index_map = ordered_map<std::string, std::int64_t>;
using class_color_map = ordered_map<std::string, bgr_color>;
using class_confidence_map = ordered_map<std::string, double>;

class model_config {
 public:
  virtual ~model_config() = default;
  virtual class_index_map get_model_index() const = 0;
  virtual class_color_map get_model_color() const = 0;
  virtual class_confidence_map get_model_confidence() const = 0;
};

}  // namespace odp
