#pragma once
// The network library's module search path, as the host reports it.
#include <string>
#include <vector>

namespace odp {

// The module search path with the network library's `python` folder under
// `root` first, followed by the previous entries except those whose text
// contains "caffe-bvlc" or "caffe-fast-rcnn".
std::vector<std::string> rebuild_search_path(const std::string& root,
                                             const std::vector<std::string>& previous);

// The host's module search path as the host last reported it (empty for
// hosts without one, such as the command-line tool).
const std::vector<std::string>& module_search_path();
void set_module_search_path(std::vector<std::string> entries);

// Python-like printed form of a list of texts: ['a', 'b'].
std::string list_repr(const std::vector<std::string>& items);

}  // namespace odp
