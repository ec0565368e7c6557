// Checking the output name prefix of a folder run.
#include "run/save/file_prefix.h"

#include <stdexcept>

#include <fmt/format.h>

namespace odp {

void check_file_prefix(const std::string& prefix) {
  const char* problem = nullptr;
  // The first match names the problem, so "../x" is reported for its '/' and not for its "..".
  if (prefix.find('/') != std::string::npos)
    problem = "a path separator '/'";
  else if (prefix.find("..") != std::string::npos)
    problem = "'..'";
  else if (prefix.find('\0') != std::string::npos)
    problem = "a NUL character";
  if (!problem) return;
  std::string shown;
  // A NUL is shown as the two characters \0, because a raw one would cut the message short for a
  // reader of what().
  for (char c : prefix) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  throw std::invalid_argument(fmt::format(
      "get_pred_file_prefix returned the prefix '{}', which contains {}: output names must stay "
      "inside their folders",
      shown, problem));
}

}  // namespace odp
