#pragma once
// Sends the library's log messages to Python's logging module.

namespace odp::py_host {

// Installs a sink that writes each message through the root logger's
// debug/info/error and an enabled-level query that asks the root logger's
// isEnabledFor, so costly messages are built only when Python would keep
// them. Both take the GIL. The logger is never configured here. Both are
// removed again when the interpreter exits.
void install_python_logging();

}  // namespace odp::py_host
