#pragma once
// The name prefix that the hook get_pred_file_prefix hands the save step.
#include <string>

namespace odp {

// Checks that `prefix` keeps the image names it starts inside their output
// folders: a prefix holding a path separator ('/'), ".." or a NUL character
// is a std::invalid_argument naming the hook and the prefix.
void check_file_prefix(const std::string& prefix);

}  // namespace odp
