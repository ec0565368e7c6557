// Reading and decoding an image file.
#include "run/input/read_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "common/writable_text.h"
#include <opencv2/imgcodecs.hpp>

#include <od_pred/log.h>
#include "run/input/image_header.h"

namespace odp {

namespace {

// What a file that is not a regular file is, in words.
std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "a special file";
}

std::string not_regular(mode_t mode) {
  return fmt::format("is not read: it is {}, not a regular file", kind_of(mode));
}

std::string too_large(std::uint64_t size, std::uint64_t max_bytes, bool at_least) {
  return fmt::format("is not read: its size, {}{} bytes, is above the limit of {} bytes ({})",
                     at_least ? "more than " : "", size, max_bytes, max_image_bytes_variable);
}

struct fd_closer {
  int fd;
  ~fd_closer() { ::close(fd); }
};

}  // namespace

file_bytes read_image_bytes(const std::string& path, std::uint64_t max_bytes) {
  auto fail = [&](int err) {
    throw std::runtime_error(
        fmt::format("image file '{}' cannot be read: {}", path, std::strerror(err)));
  };
  file_bytes out;
  struct stat st {};
  // Looked at before opening: opening a named pipe waits for a writer, and
  // opening a device may already act on it.
  if (::stat(path.c_str(), &st) != 0) fail(errno);
  if (!S_ISREG(st.st_mode)) {
    out.refused = not_regular(st.st_mode);
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    out.refused = too_large(static_cast<std::uint64_t>(st.st_size), max_bytes, false);
    return out;
  }
  // O_NONBLOCK: should the name have been replaced by a pipe since, the
  // open does not wait, and the check below refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(errno);
  const fd_closer closer{fd};
  if (::fstat(fd, &st) != 0) fail(errno);
  if (!S_ISREG(st.st_mode)) {
    out.refused = not_regular(st.st_mode);
    return out;
  }

  // Read up to one byte past the limit, so that a file grown since is seen.
  std::size_t used = 0;
  out.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    if (used == out.bytes.size()) {
      if (used > max_bytes) {
        out.bytes.clear();
        out.refused = too_large(max_bytes, max_bytes, true);
        return out;
      }
      out.bytes.resize(std::min<std::uint64_t>(max_bytes + 1, used * 2 + 4096));
    }
    const ssize_t n = ::read(fd, out.bytes.data() + used, out.bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.bytes.resize(used);
  return out;
}

std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
  file_bytes f = read_image_bytes(path, default_max_image_bytes);
  if (!f.refused.empty())
    throw std::runtime_error(fmt::format("image file '{}' {}", path, f.refused));
  return std::move(f.bytes);
}

std::string pixel_limit_refusal(const std::vector<std::uint8_t>& bytes, std::uint64_t max_pixels) {
  const auto size = image_header_size(bytes.data(), bytes.size());
  if (!size) {
    // Nothing to decode, or a header the decoder fails on as well.
    if (bytes.empty() || has_sized_header_format(bytes.data(), bytes.size())) return {};
    return fmt::format(
        "is not decoded: it is not a JPEG, PNG or BMP image, the formats whose header gives "
        "the picture size to check against the limit of {} pixels ({})",
        max_pixels, max_image_pixels_variable);
  }
  // Both factors are below 2^32, so the product fits.
  const std::uint64_t pixels = size->width * size->height;
  if (pixels <= max_pixels) return {};
  return fmt::format(
      "is not decoded: its header gives {} x {} pixels, above the limit of {} pixels ({})",
      size->width, size->height, max_pixels, max_image_pixels_variable);
}

namespace {

// DICOM files carry "DICM" after a 128-byte preamble. OpenCV hands such
// bytes to its DICOM reader, which ends the process on a damaged file
// (GDCM's assertion `is.good()`) instead of failing.
bool has_dicom_signature(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::uint8_t dicm[] = {'D', 'I', 'C', 'M'};
  return bytes.size() >= 132 && std::memcmp(bytes.data() + 128, dicm, 4) == 0;
}

}  // namespace

image decode_image(const std::vector<std::uint8_t>& bytes) {
  // The decoder rejects an empty buffer with an exception instead of
  // returning an empty image.
  if (bytes.empty()) return image();
  if (has_dicom_signature(bytes)) return image();
  try {
    return cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) throw;
    return image();  // bytes no decoder accepts
  }
}

image load_image_file(const std::string& path, const image_limits& limits) {
  file_bytes f = read_image_bytes(path, limits.max_bytes);
  if (f.refused.empty()) f.refused = pixel_limit_refusal(f.bytes, limits.max_pixels);
  if (!f.refused.empty()) {
    log::error("image file '{}' {}", escaped_for_log(path), f.refused);
    return image();
  }
  // Only an image whose header gives its size is decoded: a header that
  // is cut short or malformed would leave the decoder's picture unbounded.
  if (!image_header_size(f.bytes.data(), f.bytes.size())) return image();
  return decode_image(f.bytes);
}

}  // namespace odp
