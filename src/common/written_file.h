#pragma once
// Files that a run writes, opened so that a link or special file planted
// under their names is never written through: every file is created new
// (O_CREAT | O_EXCL | O_NOFOLLOW) under a short temporary name unique to the
// process, then renamed to its final name, which replaces whatever had that
// name (a file, a symbolic link, a FIFO) without opening it.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace odp {

// ".odp-<pid>-<n>.tmp": the temporary names of this process; n counts up.
// Short and independent of the final name, so an output name near the file
// system's limit still has a temporary.
std::string temporary_file_name();

// The process id of a name of temporary_file_name()'s form, or 0 for any
// other name.
long temporary_file_owner(std::string_view name);

// Removes the files of temporary_file_name()'s form in `folder` (not below
// it) whose process no longer exists. Returns how many were removed; errors
// are ignored.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

// The failure of a file whose name is longer than the file system allows
// (ENAMETOOLONG): the one write failure that belongs to the file's name, not
// to the run, so a caller can fail that file's image alone.
class file_name_too_long : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One file being written, owning its descriptor. `what` names the file in
// errors ("report file", "COCO export part", ...): every failure throws
// std::runtime_error "cannot write <what> '<path>': <system's reason>"
// (file_name_too_long for ENAMETOOLONG).
class written_file {
 public:
  written_file() = default;
  written_file(written_file&& other) noexcept;
  written_file& operator=(written_file&& other) noexcept;
  written_file(const written_file&) = delete;
  written_file& operator=(const written_file&) = delete;
  // Closes; a temporary that was never committed is removed.
  ~written_file();

  // A new, empty file under a temporary name in `folder`.
  static written_file temporary(const std::filesystem::path& folder, std::string what);
  // A new, empty file under a temporary name in the folder of `target`,
  // for commit(target) once written; errors name `target`.
  static written_file for_target(const std::filesystem::path& target, std::string what);
  // A new, empty file that replaces whatever is named `file`: a temporary
  // in the same folder renamed to `file` at once.
  static written_file replacing(const std::filesystem::path& file, std::string what);

  void write(std::string_view bytes);
  // Closes the temporary and renames it to `target` (replacing what has
  // that name); path() is then `target`.
  void commit(const std::filesystem::path& target);
  // Renames the temporary to `target` and keeps it open for more writes.
  void commit_open(const std::filesystem::path& target) { commit_name(target); }
  // Closes; throws when the system reports a failure of the last writes.
  // The file stays under its name (a temporary one too: its caller then
  // removes it).
  void close();
  // Closes, ignoring errors; removes an uncommitted temporary.
  void discard() noexcept;

  // Whether the file written is still the one its path names (the folder
  // not deleted or replaced, the name not removed or given to another file).
  bool in_place() const;

  bool is_open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

 private:
  [[noreturn]] void fail(int err) const;
  void commit_name(const std::filesystem::path& target);  // rename, keeping the descriptor
  void close_keeping_temporary();
  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path shown_;  // the path errors name
  std::string what_;
  bool temporary_ = false;  // path_ is the uncommitted temporary name
};

}  // namespace odp
