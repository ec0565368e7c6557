#pragma once
// Module start-up: what runs once before the first detector exists.
#include <optional>
#include <string>
#include <vector>

namespace odp {

// The module search path with the network library's `python` folder under
// `root` first, followed by the previous entries except those whose text
// contains "caffe-bvlc" or "caffe-fast-rcnn".
std::vector<std::string> rebuild_search_path(const std::string& root,
                                             const std::vector<std::string>& previous);

// Silences the network library's own logging: sets GLOG_minloglevel to "3"
// and OpenCV's log level to silent. Runs its work once per process.
void silence_network_logging();

// The host's module search path as the host last reported it (empty for
// hosts without one, such as the command-line tool).
const std::vector<std::string>& module_search_path();
void set_module_search_path(std::vector<std::string> entries);

// The host process's argument list, program name first. Holds one empty
// text until the host reports its own.
const std::vector<std::string>& process_args();
void set_process_args(std::vector<std::string> args);

// Python-like printed form of a list of texts: ['a', 'b'].
std::string list_repr(const std::vector<std::string>& items);

}  // namespace odp
