#pragma once
// The files that export options (--coco and the like) name, checked before
// the first image of a run so that a target the run cannot or must not
// replace ends the run before any work.
#include <filesystem>
#include <string>
#include <vector>

namespace odp {

struct export_target {
  std::string option;  // the option that names it, for errors ("--coco")
  std::filesystem::path file;
};

// Why `target` cannot be an export file of a run whose result folder is
// `result_folder` and whose fixed files (report files and the like, paths in
// the result folder) are `own_files`; empty when it can. Allowed: an
// existing regular file (also through a link, which the export replaces)
// or a new name (its missing folders are created; the nearest existing one
// must be a folder). Refused: an empty name, a folder, a special file
// (device, FIFO, socket), a name below a file that is no folder,
// one of `own_files`, a name below one of the result folder's subfolders
// (the run's output folders), and a name that an earlier entry of `others`
// names already.
std::string export_target_problem(const export_target& target,
                                  const std::filesystem::path& result_folder,
                                  const std::vector<std::filesystem::path>& own_files,
                                  const std::vector<export_target>& others);

// What a run reads, which no export may replace: `files` (the model file,
// its network files) and the files of `folders` whose names end in the
// folder's suffix (the image folder's ".jpg" files, the ground-truth
// folder's ".xml" files).
struct run_inputs {
  struct folder {
    std::filesystem::path path;
    std::string suffix;
    std::string what;  // "an image of the image folder"
  };
  std::vector<std::pair<std::filesystem::path, std::string>> files;  // path, what ("the model file")
  std::vector<folder> folders;
};

// Why `target` would replace an input of the run ("is the model file of the
// run"), or empty. A file is the input when both name one file (links and
// hard links followed) or, where one of them is missing, when both resolve
// to one path.
std::string input_target_problem(const export_target& target, const run_inputs& inputs);

// Checks every target with export_target_problem and input_target_problem;
// the first refused one throws odp::usage_error
// "argument <option>: '<file>' <problem>".
void check_export_targets(const std::vector<export_target>& targets,
                          const std::filesystem::path& result_folder,
                          const std::vector<std::filesystem::path>& own_files,
                          const run_inputs& inputs = {});

}  // namespace odp
