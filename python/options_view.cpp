/*
 * Exposes the option fields of a live detector as Python attributes. Nothing is cached: each
 * access goes back through the held detector object to its current record, so reads follow later
 * changes. Reads take the record directly, while writes go through the detector's virtual setter.
 */
#include "options_view.h"

#include <fmt/format.h>

namespace odp::py_host {
namespace {

od_pred& detector_of(const options_view& v) { return v.detector.cast<od_pred&>(); }

}  // namespace

void bind_options_view(py::module_& m) {
  py::class_<options_view>(m, "Namespace",
                           "The detector's options: one attribute per option field.")
      .def("__getattr__",
           [](const options_view& v, const std::string& name) {
             const options_record& args = detector_of(v)._args;
             // Python's hasattr and three-argument getattr rely on AttributeError for a missing
             // name, so this test must precede the get.
             if (!args.has(name))
               throw py::attribute_error(fmt::format("the options have no field named '{}'", name));
             return option_to_py(args.get(name));
           })
      .def("__setattr__",
           [](const options_view& v, const std::string& name, py::handle value) {
             // No has() check here: an unknown name is left for set_arg to handle.
             detector_of(v).set_arg(name, option_from_py(value, name));
           })
      .def("__contains__",
           [](const options_view& v, const std::string& name) {
             return detector_of(v)._args.has(name);
           })
      .def("__dir__",
           [](const options_view& v) {
             // Replaces the default listing, so dir() shows field names but not _asdict.
             py::list names;
             for (const auto& [name, value] : detector_of(v)._args.fields())
               names.append(py::str(name));
             return names;
           })
      .def("__repr__", [](const options_view& v) { return detector_of(v)._args.to_string(); })
      .def("_asdict",
           [](const options_view& v) {
             py::dict out;
             for (const auto& [name, value] : detector_of(v)._args.fields())
               out[py::str(name)] = option_to_py(value);
             return out;
           },
           "The fields as a dict, in declaration order.");
}

}  // namespace odp::py_host
