/*
 * Copies a layer's weight values out of the file's bytes into matrices. blob_fields finds the blob
 * messages inside the entry's range, other_values refuses forms other than single-precision data,
 * and read_blobs then goes over each blob twice: once to count the values and check them against
 * the shape, once to copy them. The matrix is allocated only after the counts agree, which is what
 * keeps the copy inside its buffer. blobs_in_float_data runs the same form check without copying,
 * so a caller can ask before read_blobs would throw.
 */
#include "network/files/weights_blobs.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/writable_text.h"
#include "network/files/page_release.h"
#include "network/files/wire_reader.h"

namespace odp {
namespace {

// Values are copied and their pages let go this many bytes at a time.
constexpr std::size_t slice_bytes = std::size_t{8} << 20;

// The payloads of the blob fields of a layer entry, in order.
std::vector<wire_field> blob_fields(std::string_view bytes, const weights_layer& entry, const std::string& file) {
  std::vector<wire_field> out;
  // An entry whose range does not fit these bytes yields no blobs instead of an error.
  if (entry.end > bytes.size() || entry.begin >= entry.end) return out;
  const std::string where = "layer " + quoted_for_message(entry.name);
  wire_reader net(bytes, entry.begin, entry.end, file, where);
  // The entry's range starts at its own field key, so the first field read is the layer itself and
  // its number tells the style.
  const wire_field layer = net.next();
  if (layer.type != 2) return out;
  // New-style layers hold blobs = 7, old-style ones blobs = 6.
  const std::uint32_t blobs = layer.number == 100 ? 7 : 6;
  wire_reader fields(bytes, layer.begin, layer.end, file, where);
  while (!fields.done()) {
    const wire_field f = fields.next();
    if (f.number == blobs && f.type == 2) out.push_back(f);
  }
  return out;
}

// Whether a blob's fields hold values other than single-precision data:
// double_data (8), OpenCV's raw_data (12), or data (5) that is neither
// packed nor a single float.
bool other_values(std::string_view bytes, const wire_field& blob, const std::string& file) {
  wire_reader fields(bytes, blob.begin, blob.end, file, "blob");
  while (!fields.done()) {
    const wire_field f = fields.next();
    if (f.number == 8 || f.number == 12) return true;
    // Type 2 is a packed run and type 5 a single 4-byte value; both can be copied byte for byte.
    if (f.number == 5 && f.type != 2 && f.type != 5) return true;
  }
  return false;
}

std::string shape_text(const blob_shape& s) {
  if (s.empty()) return "none";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) out += (i ? " x " : "") + std::to_string(s[i]);
  return out;
}

}  // namespace

// A layer without blobs gives true.
bool blobs_in_float_data(std::string_view bytes, const weights_layer& entry, const std::string& file) {
  for (const auto& blob : blob_fields(bytes, entry, file))
    if (other_values(bytes, blob, file)) return false;
  return true;
}

std::vector<cv::Mat> read_blobs(std::string_view bytes, const weights_layer& entry, const std::string& file,
                                pages_read pages) {
  const std::vector<wire_field> blobs = blob_fields(bytes, entry, file);
  std::vector<cv::Mat> out;
  for (std::size_t k = 0; k < blobs.size(); ++k) {
    const auto fail = [&](const std::string& what) {
      return weights_read_error(fmt::format("weights file '{}': layer {}, blob {}: {}", file,
                                            quoted_for_message(entry.name), k + 1, what));
    };
    if (other_values(bytes, blobs[k], file))
      throw fail("its values are not single-precision 'data' (double_data or raw_data)");
    // The values: packed runs (4 bytes a value) and single values.
    std::uint64_t count = 0;
    wire_reader fields(bytes, blobs[k].begin, blobs[k].end, file, "blob");
    while (!fields.done()) {
      const wire_field f = fields.next();
      if (f.number == 5) {
        if (f.type == 2 && (f.end - f.begin) % 4 != 0) throw fail("packed data is not a whole number of values");
        count += (f.end - f.begin) / 4;
      }
    }
    // Blob k of the entry pairs with shape k because both lists follow file order; a blob past the
    // end of the shapes counts as having none.
    const blob_shape shape = k < entry.blobs.size() ? entry.blobs[k] : blob_shape{};
    std::vector<int> dims;
    std::uint64_t wanted = 1;
    for (const std::int64_t d : shape) {
      if (d < 0 || d > std::numeric_limits<int>::max())
        throw fail(fmt::format("its shape {} has a dim out of range", shape_text(shape)));
      const auto u = static_cast<std::uint64_t>(d);
      // The product stops at the largest 64-bit value instead of wrapping: four dims of 65536
      // multiply to 2^64, which would wrap to 0 and match an empty blob. A dim of 0 is kept out of
      // the division.
      wanted = u != 0 && wanted > std::numeric_limits<std::uint64_t>::max() / u ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : wanted * u;
      dims.push_back(static_cast<int>(d));
    }
    // Without a shape the product is still its starting 1, so the count found stands in for it.
    if (shape.empty()) wanted = count;
    if (wanted != count)
      throw fail(fmt::format("it holds {} values, its shape {} wants {}", count, shape_text(shape), wanted));
    if (count > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
      throw fail(fmt::format("{} values are more than one matrix holds", count));
    // A shape of 1000 becomes 1 x 1000. The cast to int relies on the limit checked just above.
    if (dims.size() < 2) dims = {1, static_cast<int>(count)};
    cv::Mat m(dims, CV_32F);
    auto* dst = reinterpret_cast<char*>(m.data);
    // A second reader starts over at the blob's beginning, since the counting pass used up the
    // first. Runs and single values land one after another in file order.
    wire_reader copy(bytes, blobs[k].begin, blobs[k].end, file, "blob");
    while (!copy.done()) {
      const wire_field f = copy.next();
      if (f.number != 5) continue;
      for (std::size_t at = f.begin; at < f.end;) {
        // A run of 20 MiB goes in slices of 8, 8 and 4 MiB, so few copied pages stay resident
        // along with the matrix.
        const std::size_t n = std::min(slice_bytes, f.end - at);
        std::memcpy(dst, bytes.data() + at, n);
        // Must follow the memcpy, or the pages would be read from the file again.
        if (pages == pages_read::let_go) let_go_of_pages(bytes, at, at + n);
        dst += n;
        at += n;
      }
    }
    // Shares the matrix's buffer by reference count; the values are not copied again.
    out.push_back(m);
  }
  return out;
}

}  // namespace odp
