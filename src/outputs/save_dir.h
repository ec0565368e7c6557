#pragma once
// The result folder of a folder run: where it lies and creating it.
#include <optional>
#include <string>
#include <utility>

namespace odp {

// Splits a path at its last separator into (head, last component), the way
// a POSIX path split does: the last component is everything after the last
// "/" (empty when the path ends with one), and the head loses its trailing
// separators unless it consists of separators only ("/a" -> ("/", "a")).
std::pair<std::string, std::string> split_path(const std::string& path);

// The result folder for images of `img_dir` below `pred_dir`: `pred_dir`
// joined with the last component of `img_dir` (a trailing separator is
// looked through), or `pred_dir` itself without `img_dir`. A root folder has
// no last component and gives `pred_dir` with a trailing separator. A last
// component "." or ".." is replaced by the name of the folder it stands for
// (from the canonical path, `realpath`), so no `img_dir` leads outside
// `pred_dir`.
// Throws std::invalid_argument naming the option when `pred_dir` is unset.
std::string pred_save_dir_path(const std::optional<std::string>& pred_dir,
                               const std::optional<std::string>& img_dir);

// Creates `dir` with every missing parent unless a file or folder of that
// name exists; an existing one is left as it is. Throws std::runtime_error
// naming the folder when it cannot be created.
void make_save_dir(const std::string& dir);

}  // namespace odp
