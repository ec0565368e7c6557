// Folders, names and file writing of the outputs.
#include "outputs/output_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "outputs/output_paths.h"

namespace odp {

namespace fs = std::filesystem;

// Tests only that a folder was set, not that it exists on disk.
fs::path result_folder(const std::string& save_dir, const std::string& operation) {
  if (save_dir.empty())
    throw std::runtime_error(fmt::format(
        "{}: the result folder is not set (no folder run has set _save_dir)", operation));
  return fs::path(save_dir);
}

void ensure_folder(const fs::path& dir) {
  std::error_code ec;
  // The status follows symbolic links, so a link to a folder counts as a folder here. An error is
  // not acted on at this point, because ec is set anew by the creation below.
  const fs::file_status st = fs::status(dir, ec);
  if (fs::is_directory(st)) return;
  if (fs::exists(st))
    throw std::runtime_error(
        fmt::format("cannot create folder '{}': a file of that name exists", dir.string()));
  // Success is judged by ec and not by the returned bool, which is also false when the folder
  // already existed, for instance because another writer just made it.
  fs::create_directories(dir, ec);
  if (ec)
    throw std::runtime_error(
        fmt::format("cannot create folder '{}': {}", dir.string(), ec.message()));
}

std::string name_without_extension(const std::string& name) {
  const std::size_t sep = name.find_last_of('/');
  const std::size_t start = sep == std::string::npos ? 0 : sep + 1;
  const std::size_t dot = name.find_last_of('.');
  // A dot in a parent folder is no extension: in "run.1/img" the last dot is at 3 and the last
  // component starts at 6, so the name is returned whole.
  if (dot == std::string::npos || dot < start) return name;
  // A dot only starts an extension when something other than dots precedes
  // it in the last component.
  const std::size_t first_other = name.find_first_not_of('.', start);
  // For "..a.jpg" the first other character is at 2 and the last dot at 3, giving "..a". For
  // ".hidden" they are at 1 and 0, so the name stays whole, as does one made only of dots.
  if (first_other == std::string::npos || first_other > dot) return name;
  return name.substr(0, dot);
}

void require_image(const image& im, const std::string& im_name, const std::string& operation) {
  if (im_name.empty()) throw std::invalid_argument(fmt::format("{}: the image name is empty", operation));
  // More than two dimensions are refused because the outputs rely on rows and columns. The name
  // was checked first, so this message can quote it.
  if (im.empty() || im.dims != 2)
    throw std::invalid_argument(fmt::format(
        "{}: image '{}' has no pixels to draw or write (an image of rows x columns is needed)",
        operation, im_name));
}

namespace {

// A temporary name in the folder of `file` that no other file has yet; the
// file is created with O_EXCL, so two writers never share one.
int create_temporary(const fs::path& file, fs::path& temp) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    temp = file;
    // Staying in the folder of the target keeps the later rename within one file system. The
    // process id separates processes and the atomic counter separates threads.
    temp.replace_filename(fmt::format(".{}.{}.{}{}", file.filename().string(), ::getpid(),
                                      counter.fetch_add(1), temp_suffix));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name already taken is retried, with the next counter value. Any other failure returns
    // -1 with errno intact for the caller to report.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may store fewer bytes than asked, so the loop drops what was taken and continues
    // with the rest. An interrupted call is repeated; after any other error errno holds the
    // reason.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// OpenCV's exception text can end in a line break, which would split the one-line error message.
std::string trimmed(std::string why) {
  while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
  return why;
}

}  // namespace

void write_file_replacing(const fs::path& file, std::string_view bytes, const char* what) {
  auto fail = [&](int err) {
    throw std::runtime_error(
        fmt::format("cannot write {} '{}': {}", what, file.string(), std::strerror(err)));
  };
  fs::path temp;
  const int fd = create_temporary(file, temp);
  if (fd < 0) fail(errno);
  const bool written = write_all(fd, bytes);
  // Saved now because close() may overwrite errno; it matters only if writing failed. The later
  // assignments replace it when close or rename is the first step to fail, so the message names
  // the first cause.
  int err = errno;
  // close() reports what the file system could not store only now (a full
  // disk on a network file system, for instance).
  const bool closed = ::close(fd) == 0;
  if (written && !closed) err = errno;
  // The rename swaps the finished file in as one step, so a reader sees either the old content or
  // the new. On failure the temporary file is removed, after errno was copied, since unlink can
  // change it too.
  if (written && closed && ::rename(temp.c_str(), file.c_str()) == 0) return;
  if (written && closed) err = errno;
  ::unlink(temp.c_str());
  fail(err);
}

std::vector<unsigned char> encode_image(const fs::path& file, const image& im, int quality) {
  std::vector<unsigned char> bytes;
  bool encoded = false;
  // The encoder can refuse in two ways, by throwing or by returning false. Both become a
  // std::runtime_error, as cv::Exception does not derive from it and callers would miss it.
  try {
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

// Encoding finishes before the disk is touched, so an image that cannot be encoded leaves an
// existing file as it was.
void write_jpeg(const fs::path& file, const image& im, int quality) {
  const std::vector<unsigned char> bytes = encode_image(file, im, quality);
  write_file_replacing(
      file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "image");
}

}  // namespace odp
