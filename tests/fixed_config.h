#pragma once
// A model configuration that hands out the mappings it was built with, for
// tests that need a detector with known classes but no model file.
#include <utility>

#include <od_pred/model_config.h>

namespace odp::testing_support {

class fixed_config : public model_config {
 public:
  explicit fixed_config(class_index_map index, class_confidence_map confidence = {},
                        class_color_map color = {})
      : index_(std::move(index)), confidence_(std::move(confidence)), color_(std::move(color)) {}
  class_index_map get_model_index() const override { return index_; }
  class_color_map get_model_color() const override { return color_; }
  class_confidence_map get_model_confidence() const override { return confidence_; }

 private:
  class_index_map index_;
  class_confidence_map confidence_;
  class_color_map color_;
};

}  // namespace odp::testing_support
