#pragma once
// Advisory locks (flock) that keep two runs from writing one result folder
// or one export file at once. The kernel releases them when the process
// ends, however it ends, so a killed run leaves no lock behind.
#include <filesystem>
#include <string>
#include <vector>

#include "outputs/exports/export_target.h"

namespace odp {

// The lock file beside export file `file` ("<file>.lock"): an export is
// written under a temporary name and renamed, so the name itself cannot
// carry the lock.
std::filesystem::path export_lock_file(const std::filesystem::path& file);

class run_locks {
 public:
  run_locks() = default;
  run_locks(const run_locks&) = delete;
  run_locks& operator=(const run_locks&) = delete;
  // Releases the locks; the lock files that lock_export made are removed
  // (one it found, left by a killed run, stays).
  ~run_locks();

  // Locks the result folder `dir` itself (no file is added to it). Throws
  // std::runtime_error naming the folder when it is a symbolic link (the run
  // writes into a folder of its own, never through a link), cannot be
  // opened, or is in use: another run holds its lock.
  void lock_result_folder(const std::filesystem::path& dir);

  // Locks export file `target` through its lock file, creating the missing
  // folders on the way (the export would create them). A link planted as
  // the lock file is replaced. Throws std::runtime_error naming the option
  // and the file when another run holds the lock or the lock file cannot be
  // made.
  void lock_export(const export_target& target);

 private:
  struct held {
    int fd;
    std::filesystem::path remove_at_end;  // empty: nothing to remove
  };
  std::vector<held> held_;
};

}  // namespace odp
