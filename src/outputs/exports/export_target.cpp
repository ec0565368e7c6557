// Checks of export targets before a run.
#include "outputs/exports/export_target.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include <od_pred/usage_error.h>

#include "common/writable_text.h"

namespace odp {

namespace fs = std::filesystem;

namespace {

// The path with its folder resolved (links, "..") and its last component
// as given; the path itself where the folder cannot be resolved.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  const fs::path folder = fs::weakly_canonical(abs.parent_path(), ec);
  return ec ? abs : folder / abs.filename();
}

// Whether `inner` lies strictly below `outer` (both resolved).
bool below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return i != inner.end();
}

std::string special_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "is a folder";
  if (S_ISCHR(mode)) return "is a character device";
  if (S_ISBLK(mode)) return "is a block device";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is not a regular file";
}

}  // namespace

std::string export_target_problem(const export_target& target, const fs::path& result_folder,
                                  const std::vector<fs::path>& own_files,
                                  const std::vector<export_target>& others) {
  const fs::path& file = target.file;
  if (file.empty()) return "is an empty file name";
  if (!file.has_filename() || file.filename() == "." || file.filename() == "..")
    return "names a folder, not a file";
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return special_kind(st.st_mode);
  } else {
    struct stat link {};
    const bool dangling = ::lstat(file.c_str(), &link) == 0;
    // A missing folder is created by the export; the nearest existing one
    // must be a folder.
    fs::path folder = fs::absolute(file).parent_path();
    struct stat fst {};
    while (!dangling && ::stat(folder.c_str(), &fst) != 0 && errno == ENOENT &&
           folder.has_relative_path())
      folder = folder.parent_path();
    if (!dangling && (::stat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)))
      return fmt::format("cannot be created: '{}' is not a folder", folder.string());
  }
  const fs::path here = resolved(file);
  const fs::path result = resolved(result_folder);
  for (const fs::path& own : own_files)
    if (resolved(own) == here) return "is one of the run's own files";
  if (below(here.parent_path(), result))
    return fmt::format("is inside an output folder of the result folder '{}'",
                       result_folder.string());
  for (const export_target& other : others) {
    if (&other == &target) break;
    if (resolved(other.file) == here)
      return fmt::format("is the file that {} names too", other.option);
  }
  return {};
}

namespace {

// Whether `a` and `b` are one file: the same inode where both exist,
// otherwise the same resolved path.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  const bool has_a = ::stat(a.c_str(), &sa) == 0, has_b = ::stat(b.c_str(), &sb) == 0;
  if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return resolved(a) == resolved(b);
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether `file`, or the file a link of that name leads to, is an entry of
// `folder` whose name ends in `suffix`.
bool in_folder(const fs::path& file, const run_inputs::folder& folder) {
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(fs::absolute(folder.path, ec), ec);
  if (ec) return false;
  std::vector<fs::path> names{resolved(file)};
  if (const fs::path target = fs::canonical(file, ec); !ec) names.push_back(target);
  for (const fs::path& n : names)
    if (n.parent_path() == dir && ends_with(n.filename().string(), folder.suffix)) return true;
  return false;
}

}  // namespace

std::string input_target_problem(const export_target& target, const run_inputs& inputs) {
  for (const auto& [path, what] : inputs.files)
    if (!path.empty() && same_file(target.file, path))
      return fmt::format("is {} of the run, which an export must not replace", what);
  for (const run_inputs::folder& folder : inputs.folders)
    if (!folder.path.empty() && in_folder(target.file, folder))
      return fmt::format("is {} of the run, which an export must not replace", folder.what);
  return {};
}

void check_export_targets(const std::vector<export_target>& targets,
                          const fs::path& result_folder, const std::vector<fs::path>& own_files,
                          const run_inputs& inputs) {
  for (const export_target& t : targets) {
    std::string problem = export_target_problem(t, result_folder, own_files, targets);
    if (problem.empty()) problem = input_target_problem(t, inputs);
    if (!problem.empty())
      throw usage_error(fmt::format("argument {}: {} {}", t.option,
                                    quoted_for_message(t.file.string()), problem),
                        "");
  }
}

}  // namespace odp
