#pragma once
// The detector's options record as a Python object: `det._args.conf_thresh`
// reads a field, `det._args.conf_thresh = 0.5` sets it through the
// detector's set_arg (so a subclass's set_arg sees it too).
#include "conversions.h"

namespace odp::py_host {

struct options_view {
  py::object detector;  // the Python detector object, kept alive by the view
};

void bind_options_view(py::module_& m);

}  // namespace odp::py_host
