#pragma once
// Model configurations for Python hosts: any Python object with the three
// getters becomes a C++ model_config, and the project's YAML model file can
// be read into such an object (load_model_config).
#include <string>

#include "conversions.h"
#include <od_pred/model_config.h>

namespace odp::py_host {

// Wraps a Python object with get_model_index(), get_model_color() and
// get_model_confidence(). Each getter's result is checked and converted; a
// missing getter or one that fails raises its Python error.
class model_config_py : public model_config {
 public:
  explicit model_config_py(py::object config);
  ~model_config_py() override;

  class_index_map get_model_index() const override;
  class_color_map get_model_color() const override;
  class_confidence_map get_model_confidence() const override;

  // The Python object itself (the detector's _model_config).
  const py::object& object() const { return config_; }

 private:
  py::object config_;
};

// Registers the class returned by load_model_config and the function itself.
void bind_model_config(py::module_& m);

}  // namespace odp::py_host
