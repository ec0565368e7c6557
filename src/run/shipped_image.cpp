// One image of a folder run predicted from shipped bytes, and its files
// written back where the client runs.
#include <od_pred/host/shipped_image.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/file_capture.h"
#include "common/input_file.h"
#include "common/stopwatch.h"
#include "common/writable_text.h"
#include "outputs/output_files.h"
#include "run/image_stages.h"
#include "run/input/read_image.h"
#include <od_pred/log.h>
#include <od_pred/od_pred.h>

namespace odp {
namespace fs = std::filesystem;

// An empty result means that the image was refused and the reason logged here, so a caller has to
// test for it before shipping.
std::vector<std::uint8_t> read_image_to_ship(const std::string& img_dir, const std::string& name,
                                             const image_limits& limits) {
  const std::string path = image_file_path(img_dir, name);
  file_bytes f = read_image_bytes(path, limits.max_bytes);
  // The pixel limit is asked about only when the size limit let the file through, so the first
  // reason is the one logged.
  if (f.refused.empty()) f.refused = pixel_limit_refusal(f.bytes, limits.max_pixels);
  if (!f.refused.empty()) {
    log::error("image file '{}' {}", escaped_for_log(path), f.refused);
    return {};
  }
  return std::move(f.bytes);
}

namespace {

// The regular files below `dir` (symbolic links are not followed), read
// and removed, with the folders below it; `dir` itself stays.
std::vector<result_file> take_own_files(const fs::path& dir) {
  // Gathers the paths first, then reads them all, and removes things last. A read that throws
  // therefore leaves the files in place, and the tree does not change while it is being walked.
  std::vector<result_file> files;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a `dir` that is a symbolic link gives no files,
  // just like a missing one.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return files;
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) found.push_back(it->path());
  // Directory iteration has no fixed order; sorting makes the result repeatable.
  std::sort(found.begin(), found.end());
  for (const fs::path& file : found)
    files.push_back({file.lexically_relative(dir).generic_string(),
                     read_input_file(file, "output file")});
  // Clearing the top level entries takes whole subfolders along; for a symbolic link remove_all
  // deletes the link and not its target.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    fs::remove_all(it->path(), ec);
  return files;
}

}  // namespace

shipped_result predict_shipped_image(od_pred& detector, std::size_t index, const std::string& name,
                                     const std::string& img_file,
                                     const std::vector<std::uint8_t>& bytes,
                                     const std::vector<std::string>& keys,
                                     const std::string& own_files_dir) {
  // The hook runs before the image is decoded, so it knows only the file name.
  detector.before_pred_file(img_file);
  image_work work;
  work.index = index;
  work.name = name;
  work.img_file = img_file;
  // The clock covers decoding alone: the bytes are already in memory, so tm_imread holds no disk
  // or transfer time.
  const stopwatch read_clock;
  work.im_inp = decode_image(bytes);
  work.tm_imread = read_clock.seconds();

  shipped_result out;
  // The capture is set up before predict_stage and released after save_stage, so it spans both.
  file_capture capture(detector._save_dir);
  out.record = predict_stage(detector, work);
  // A failed prediction skips the save stage, but files gathered so far are still returned with
  // the record.
  if (!out.record.failed) save_stage(detector, work, out.record, keys);
  for (captured_file& f : capture.release())
    out.files.push_back({std::move(f.path), std::move(f.bytes)});
  if (!own_files_dir.empty())
    for (result_file& f : take_own_files(own_files_dir)) {
      // On equal paths the captured file wins and the one from own_files_dir is dropped, so that
      // no path is added twice by this loop.
      const bool known = std::any_of(out.files.begin(), out.files.end(),
                                     [&](const result_file& g) { return g.path == f.path; });
      if (!known) out.files.push_back(std::move(f));
    }
  return out;
}

// Returns the reason a path is refused, or nothing for a relative path made of plain components.
// "a/b" is split into "a" and "b" and passes, while "a/../b" fails at its second component.
std::optional<std::string> result_path_problem(const std::string& path) {
  if (path.empty()) return "the path is empty";
  if (path.find('\0') != std::string::npos) return "the path holds a NUL byte";
  if (path.front() == '/') return "the path is absolute";
  std::size_t start = 0;
  // The comparison includes the size itself so that a trailing slash is caught: for "a/" the
  // second round starts at 2, equal to the size, and finds an empty component.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    if (part.empty()) return "the path has an empty component";
    if (part == "." || part == "..") return fmt::format("the path has a '{}' component", part);
    start = end + 1;
  }
  return std::nullopt;
}

void write_result_files(const std::string& save_dir, const std::vector<result_file>& files) {
  // All paths are checked before the first write, so one refused path means that nothing is
  // written. A failure while writing can still leave the earlier files behind.
  for (const result_file& f : files)
    if (auto problem = result_path_problem(f.path))
      throw std::invalid_argument(
          fmt::format("result file '{}' is refused: {}", escaped_for_log(f.path), *problem));
  const fs::path root(save_dir);
  for (const result_file& f : files) {
    const fs::path file = root / f.path;
    ensure_folder_in(root, file.parent_path());
    write_file_replacing(file, f.bytes, "result file");
  }
}

}  // namespace odp
