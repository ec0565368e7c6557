/*
 * Turns what a Python model configuration's getters return into the C++ class maps, and binds the
 * YAML configuration with its helper functions. Each getter override takes the GIL, calls the
 * Python method again and lets each_entry hand the entries one by one to a lambda that checks the
 * value and stores it under the class name. No result is kept between calls, so a change in the
 * Python object shows at the next call. The one piece of state is the reference to that object,
 * which may be dropped only with the GIL held.
 */
#include "model_config_py.h"

#include <fmt/format.h>

#include <od_pred/yaml_model_config.h>

namespace odp::py_host {
namespace {

// Calls config.<getter>() and walks the mapping it returns, in its order.
template <class Entry>
void each_entry(const py::object& config, const char* getter, Entry&& entry) {
  // attr() raises Python's AttributeError when the getter is missing, and an exception raised
  // inside the getter passes through unchanged.
  each_named_entry(config.attr(getter)(), fmt::format("model configuration: {}() result", getter),
                   "class name to value", "class names", entry);
}

std::int64_t whole_value(py::handle v, const char* getter, const std::string& name,
                         const char* what) {
  // bool is a subclass of int and would pass the index test, so it is refused first. True, 2.0 and
  // '2' are errors; an int or a NumPy integer is accepted through __index__.
  if (PyBool_Check(v.ptr()) || PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
    throw py::type_error(fmt::format("model configuration: {}() gives class '{}' the {} {}; "
                                     "it must be a whole number",
                                     getter, name, what, std::string(py::repr(v))));
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  // An overflow is reported through the flag, without a Python exception, and returns -1, which is
  // also a legal value. The flag is therefore what gets tested: 2**63 is refused, 2**63 - 1
  // passes.
  const long long out = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow)
    throw py::value_error(fmt::format("model configuration: {}() gives class '{}' the {} {}, "
                                      "which does not fit in 64 bits",
                                      getter, name, what, std::string(py::repr(v))));
  return out;
}

}  // namespace

model_config_py::model_config_py(py::object config) : config_(std::move(config)) {}

model_config_py::~model_config_py() {
  if (!Py_IsInitialized()) {
    config_.release();  // the interpreter is gone; nothing left to release
    return;
  }
  py::gil_scoped_acquire gil;
  // The reference is dropped here, while gil is alive. The member's own destructor runs after the
  // body, when the GIL is given back already, and must find an empty object.
  config_ = py::object();
}

class_index_map model_config_py::get_model_index() const {
  py::gil_scoped_acquire gil;
  class_index_map out;
  each_entry(config_, "get_model_index", [&](const std::string& name, py::handle v) {
    out.set(name, whole_value(v, "get_model_index", name, "class index"));
  });
  return out;
}

class_color_map model_config_py::get_model_color() const {
  py::gil_scoped_acquire gil;
  class_color_map out;
  each_entry(config_, "get_model_color", [&](const std::string& name, py::handle v) {
    // A text of three letters such as 'red' is also a sequence of length 3, hence the test for
    // str.
    const bool seq = py::isinstance<py::sequence>(v) && !py::isinstance<py::str>(v);
    if (!seq || py::len(v) != 3)
      throw py::type_error(fmt::format(
          "model configuration: get_model_color() gives class '{}' the colour {}; it must be "
          "three whole numbers (blue, green, red)",
          name, std::string(py::repr(v))));
    auto values = py::reinterpret_borrow<py::sequence>(v);
    bgr_color c{};
    for (std::size_t i = 0; i < 3; ++i) {
      const std::int64_t x = whole_value(values[i], "get_model_color", name, "colour value");
      // The limits of 2**30 either way, both included, keep the narrowing to int below from
      // changing the value. Negative values within them are accepted.
      if (x < -(1 << 30) || x > (1 << 30))
        throw py::value_error(fmt::format(
            "model configuration: get_model_color() colour value {} of class '{}' is out of range",
            x, name));
      c[i] = static_cast<int>(x);
    }
    out.set(name, c);
  });
  return out;
}

class_confidence_map model_config_py::get_model_confidence() const {
  py::gil_scoped_acquire gil;
  class_confidence_map out;
  each_entry(config_, "get_model_confidence", [&](const std::string& name, py::handle v) {
    if (PyBool_Check(v.ptr()) || !(PyFloat_Check(v.ptr()) || PyIndex_Check(v.ptr()) ||
                                   py::hasattr(v, "__float__")) ||
        py::isinstance<py::str>(v))
      throw py::type_error(fmt::format(
          "model configuration: get_model_confidence() gives class '{}' the threshold {}; it "
          "must be a number",
          name, std::string(py::repr(v))));
    const double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is both the error result and a legal threshold; only a pending Python error tells them
    // apart.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    out.set(name, d);
  });
  return out;
}

void bind_model_config(py::module_& m) {
  py::register_exception<model_config_error>(m, "ModelConfigError", PyExc_ValueError);

  // No C++ base class is named here, so a detector given this object reaches it like any other
  // Python configuration, through model_config_py.
  py::class_<yaml_model_config>(m, "yaml_model_config",
                                "A model configuration read from a YAML model file.")
      .def("get_model_index", &yaml_model_config::get_model_index)
      .def("get_model_color", &yaml_model_config::get_model_color)
      .def("get_model_confidence", &yaml_model_config::get_model_confidence)
      .def_property_readonly("prototxt", &yaml_model_config::prototxt,
                             "network definition named by the file (resolved against the file's folder), or None")
      .def_property_readonly("caffemodel", &yaml_model_config::caffemodel,
                             "weights file named by the file (resolved against the file's folder), or None");

  m.def(
      "load_model_config",
      [](const std::string& path) { return yaml_model_config::from_file(path); }, py::arg("path"),
      "Reads a YAML model file into an object with get_model_index(), get_model_color() and "
      "get_model_confidence(). Raises ModelConfigError naming the file and the problem.");

  m.def(
      "with_network_files",
      [](std::vector<std::string> args, const yaml_model_config& config) {
        // args is a C++ copy of the caller's list, so that list stays unchanged.
        return with_network_files(std::move(args), config);
      },
      py::arg("args"), py::arg("config"),
      "Returns `args` (a list of option texts) with --def and --net added from the model "
      "file's prototxt and caffemodel where `args` does not give them, as the command-line tool "
      "does.");
}

}  // namespace odp::py_host
