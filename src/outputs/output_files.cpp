// Folders, names and file writing of the outputs.
#include "outputs/output_files.h"

#include "common/file_capture.h"
#include "common/written_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

namespace odp {

namespace fs = std::filesystem;

// Gives the output writers their shared groundwork: folders, derived names, image checks and file
// replacement. Writers call ensure_folder_in for a folder before they write into it, since
// write_file_replacing does not create one itself. Images pass through encode_image into memory
// and then take the same write path as text. An active file_capture can take over both the folder
// and the write step, in which case these functions leave the disk alone.
fs::path result_folder(const std::string& save_dir, const std::string& operation) {
  if (save_dir.empty())
    throw std::runtime_error(fmt::format(
        "{}: the result folder is not set (no folder run has set _save_dir)", operation));
  return fs::path(save_dir);
}

void ensure_folder(const fs::path& dir) {
  std::error_code ec;
  // fs::status follows links, so a link to a folder is accepted as a folder here.
  const fs::file_status st = fs::status(dir, ec);
  if (fs::is_directory(st)) return;
  if (fs::exists(st))
    throw std::runtime_error(
        fmt::format("cannot create folder '{}': a file of that name exists", dir.string()));
  // Missing parent folders are created too.
  fs::create_directories(dir, ec);
  if (ec)
    throw std::runtime_error(
        fmt::format("cannot create folder '{}': {}", dir.string(), ec.message()));
}

void ensure_folder_in(const fs::path& result, const fs::path& dir) {
  // For a folder covered by the capture nothing is created or checked, not even whether it lies
  // below the result folder.
  if (const file_capture* capture = file_capture::active(); capture && capture->covers(dir)) return;
  auto normal = [](const fs::path& p) {
    // A path such as "out/run/" keeps an empty last component after normalising. Taking the parent
    // turns it into "out/run", so the loop below gets no empty part.
    fs::path n = p.lexically_normal();
    return n.has_filename() || !n.has_parent_path() ? n : n.parent_path();
  };
  const fs::path base = normal(result);
  const fs::path rel = normal(dir).lexically_relative(base);
  // The relative path is empty when only one of the two paths is absolute, and starts with ".."
  // when the folder lies outside. With "out/run" and "out/run/images" it is "images".
  if (rel.empty() || *rel.begin() == "..")
    throw std::logic_error(fmt::format("folder '{}' is not below the result folder '{}'",
                                       dir.string(), result.string()));
  ensure_folder(base);  // the result folder itself, as it is named
  fs::path at = base;
  for (const fs::path& part : rel) {
    // A dir equal to the result folder gives ".", which ensure_folder has already dealt with.
    if (part == ".") continue;
    at /= part;
    struct stat st {};
    // lstat looks at the entry itself, unlike the status call in ensure_folder, so links below the
    // result folder are noticed. Going part by part applies this to each level.
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      if (!S_ISLNK(st.st_mode))
        throw std::runtime_error(
            fmt::format("cannot create folder '{}': a file of that name exists", at.string()));
      // A link planted in place of a folder of the run: removed, not followed.
      if (::unlink(at.c_str()) != 0)
        throw std::runtime_error(fmt::format("cannot create folder '{}': {}", at.string(),
                                             std::strerror(errno)));
    }
    // EEXIST is accepted because another thread or process may have made the folder since the
    // lstat call.
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST)
      throw std::runtime_error(
          fmt::format("cannot create folder '{}': {}", at.string(), std::strerror(errno)));
  }
}

std::string name_without_extension(const std::string& name) {
  const std::size_t sep = name.find_last_of('/');
  const std::size_t start = sep == std::string::npos ? 0 : sep + 1;
  const std::size_t dot = name.find_last_of('.');
  // The dot in "run.1/photo" belongs to a folder, so the name is returned whole.
  if (dot == std::string::npos || dot < start) return name;
  // A dot only starts an extension when something other than dots precedes
  // it in the last component.
  const std::size_t first_other = name.find_first_not_of('.', start);
  // ".hidden" and "..." stay whole, while "..a.jpg" gives "..a" and "b.tar.gz" gives "b.tar".
  if (first_other == std::string::npos || first_other > dot) return name;
  return name.substr(0, dot);
}

void require_image(const image& im, const std::string& im_name, const std::string& operation) {
  // Checked first because the next message quotes the name.
  if (im_name.empty()) throw std::invalid_argument(fmt::format("{}: the image name is empty", operation));
  if (im.empty() || im.dims != 2)
    throw std::invalid_argument(fmt::format(
        "{}: image '{}' has no pixels to draw or write (an image of rows x columns is needed)",
        operation, im_name));
}

namespace {

// Removes trailing white space, such as a line end closing an OpenCV message, so the text ends
// cleanly inside a longer error.
std::string trimmed(std::string why) {
  while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
  return why;
}

}  // namespace

void write_file_replacing(const fs::path& file, std::string_view bytes, const char* what) {
  // When the capture takes the bytes, no file is opened.
  if (file_capture* capture = file_capture::active(); capture && capture->take(file, bytes)) return;
  // The bytes go to a temporary file and reach the final name only at commit, so a failed write
  // leaves an earlier file of that name as it was.
  written_file out = written_file::for_target(file, what);
  out.write(bytes);
  out.commit(file);
}

std::vector<unsigned char> encode_image(const fs::path& file, const image& im, int quality) {
  std::vector<unsigned char> bytes;
  bool encoded = false;
  try {
    // The extension selects the encoder, so the path needs one that OpenCV knows. Failure can show
    // as an exception or as false, and both end as a std::runtime_error naming the file.
    encoded = cv::imencode(file.extension().string(), im, bytes,
                           std::vector<int>{cv::IMWRITE_JPEG_QUALITY, quality});
  } catch (const cv::Exception& e) {
    throw std::runtime_error(
        fmt::format("cannot write image '{}': {}", file.string(), trimmed(e.what())));
  }
  if (!encoded)
    throw std::runtime_error(
        fmt::format("cannot write image '{}': the image encoder failed", file.string()));
  return bytes;
}

void write_jpeg(const fs::path& file, const image& im, int quality) {
  // The bytes must outlive the view passed on below. Encoding fully before writing means that a
  // refused image does not disturb an existing file.
  const std::vector<unsigned char> bytes = encode_image(file, im, quality);
  write_file_replacing(
      file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "image");
}

}  // namespace odp
