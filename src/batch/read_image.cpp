// Reading and decoding an image file.
#include "batch/read_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

namespace odp {

std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
  auto fail = [&] {
    throw std::runtime_error(
        fmt::format("image file '{}' cannot be read: {}", path, std::strerror(errno)));
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) fail();
  // Read straight into the buffer, growing it while the file goes on.
  std::vector<std::uint8_t> bytes;
  std::size_t used = 0;
  for (std::size_t want = 1 << 16;; want *= 2) {
    bytes.resize(used + want);
    const std::size_t n = std::fread(bytes.data() + used, 1, want, f.get());
    used += n;
    if (n < want) break;
  }
  bytes.resize(used);
  if (std::ferror(f.get())) fail();
  return bytes;
}

image decode_image(const std::vector<std::uint8_t>& bytes) {
  // The decoder rejects an empty buffer with an exception instead of
  // returning an empty image.
  if (bytes.empty()) return image();
  try {
    return cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    return image();  // bytes no decoder accepts
  }
}

}  // namespace odp
