#pragma once
// The model configuration a detector is built from: which classes the
// network knows, their column indexes in the network output, their drawing
// colours and their confidence thresholds. Each getter is asked once, when a
// detector is constructed; the mappings keep the configuration's own order.
#include <od_pred/class_maps.h>

namespace odp {

class model_config {
 public:
  virtual ~model_config() = default;
  virtual class_index_map get_model_index() const = 0;
  virtual class_color_map get_model_color() const = 0;
  virtual class_confidence_map get_model_confidence() const = 0;
};

}  // namespace odp
