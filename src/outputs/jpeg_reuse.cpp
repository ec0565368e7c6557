#include "outputs/jpeg_reuse.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

namespace odp {
namespace {

struct last_encoding {
  image pixels;  // own copy, so later changes to the caller's image are seen
  int quality = -1;
  std::vector<uchar> bytes;
};

bool same_pixels(const image& a, const image& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  const std::size_t row_bytes = a.cols * a.elemSize();
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), row_bytes) != 0) return false;
  return true;
}

}  // namespace

void write_jpeg_reusing(const std::filesystem::path& file, const image& im, int quality) {
  thread_local last_encoding last;
  if (last.quality != quality || !same_pixels(last.pixels, im)) {
    std::vector<uchar> bytes;
    try {
      (void)cv::imencode(".jpg", im, bytes, std::vector<int>{cv::IMWRITE_JPEG_QUALITY, quality});
    } catch (const cv::Exception& e) {
      std::string why = e.what();
      while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
      last = {};
      throw std::runtime_error(fmt::format("cannot write image '{}': {}", file.string(), why));
    }
    last.pixels = im.clone();
    last.quality = quality;
    last.bytes = std::move(bytes);
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(last.bytes.data()),
            static_cast<std::streamsize>(last.bytes.size()));
}

}  // namespace odp
