/*
 * Writes a JPEG from the encoding kept for the calling thread when quality and pixels match it,
 * and otherwise encodes anew and replaces the kept one. The cache is thread-local, so it needs no
 * lock, and it holds one image at a time. Both paths end in the same replacing write.
 */
#include "outputs/jpeg_reuse.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "outputs/output_files.h"

namespace odp {
namespace {

struct last_encoding {
  image pixels;  // own copy, so later changes to the caller's image are seen
  int quality = -1;
  std::vector<uchar> bytes;
};

bool same_pixels(const image& a, const image& b) {
  // Equal size and type must be settled first, as the comparison below reads b's rows with a's
  // dimensions.
  if (a.size() != b.size() || a.type() != b.type()) return false;
  // Rows are compared one by one because a matrix may have padding between them.
  const std::size_t row_bytes = a.cols * a.elemSize();
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), row_bytes) != 0) return false;
  return true;
}

}  // namespace

void write_jpeg_reusing(const std::filesystem::path& file, const image& im, int quality) {
  thread_local last_encoding last;
  if (last.quality != quality || !same_pixels(last.pixels, im)) {
    // Cleared before encoding, so an encoder failure leaves quality -1 and no pixels instead of a
    // half-updated entry.
    last = {};
    std::vector<uchar> bytes = encode_image(file, im, quality);
    last.pixels = im.clone();
    last.quality = quality;
    last.bytes = std::move(bytes);
  }
  write_file_replacing(
      file,
      std::string_view(reinterpret_cast<const char*>(last.bytes.data()), last.bytes.size()),
      "image");
}

}  // namespace odp
