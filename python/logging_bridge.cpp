#include "logging_bridge.h"

#include <string_view>

#include <od_pred/log.h>
#include "conversions.h"

namespace odp::py_host {
namespace {

// Python's own level numbers, which the library's levels share.
static_assert(static_cast<int>(log::level::debug) == 10);
static_assert(static_cast<int>(log::level::info) == 20);
static_assert(static_cast<int>(log::level::warning) == 30);
static_assert(static_cast<int>(log::level::error) == 40);

// Looked up at every call: the host may replace or reconfigure the root
// logger at any time.
py::object root_logger() { return py::module_::import("logging").attr("getLogger")(); }

void write_to_python(log::level l, std::string_view message) {
  py::gil_scoped_acquire gil;
  // File names and other texts may hold bytes that are not UTF-8; they are
  // shown with replacement characters rather than failing the call.
  auto text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
      message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) throw py::error_already_set();
  const char* method = l == log::level::debug     ? "debug"
                       : l == log::level::info    ? "info"
                       : l == log::level::warning ? "warning"
                                                  : "error";
  root_logger().attr(method)(text);
}

bool enabled_in_python(log::level l) {
  py::gil_scoped_acquire gil;
  return root_logger().attr("isEnabledFor")(static_cast<int>(l)).cast<bool>();
}

}  // namespace

void install_python_logging() {
  log::set_sink(write_to_python);
  log::set_enabled_query(enabled_in_python);
  // Messages logged after the interpreter is gone must not reach it.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    log::set_sink(nullptr);
    log::set_enabled_query(nullptr);
  }));
}

}  // namespace odp::py_host
