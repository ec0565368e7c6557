#pragma once
// The host process's argument list, as the host reports it.
#include <string>
#include <vector>

namespace odp {

// The host process's argument list, program name first. Holds one empty
// text until the host reports its own.
const std::vector<std::string>& process_args();
void set_process_args(std::vector<std::string> args);

}  // namespace odp
