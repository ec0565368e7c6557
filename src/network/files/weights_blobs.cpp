#include "network/files/weights_blobs.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/writable_text.h"
#include "network/files/page_release.h"

namespace odp {
namespace {

// Values are copied and their pages let go this many bytes at a time.
constexpr std::size_t slice_bytes = std::size_t{8} << 20;

// One field of a message within [at, end) of the bytes.
struct wire_field {
  std::uint32_t number = 0, type = 0;
  std::size_t begin = 0, end = 0;  // the payload (length-delimited and fixed-size fields)
};

// The fields of one message in order; false at its end, or where a field
// does not lie inside it (`broken` then says so).
class field_walk {
 public:
  field_walk(std::string_view b, std::size_t begin, std::size_t end) : b_(b), at_(begin), end_(end) {}
  bool next(wire_field& f) {
    if (at_ >= end_) return false;
    std::uint64_t key = 0;
    if (!varint(key)) return fail();
    f.number = static_cast<std::uint32_t>(key >> 3);
    f.type = static_cast<std::uint32_t>(key & 7);
    std::uint64_t n = 0;
    switch (f.type) {
      case 0:
        if (!varint(n)) return fail();
        f.begin = f.end = at_;
        return true;
      case 1: n = 8; break;
      case 5: n = 4; break;
      case 2:
        if (!varint(n)) return fail();
        break;
      default:
        return fail();
    }
    if (n > end_ - at_) return fail();
    f.begin = at_;
    f.end = at_ + static_cast<std::size_t>(n);
    at_ = f.end;
    return true;
  }
  bool broken() const { return broken_; }

 private:
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && at_ < end_; shift += 7) {
      const auto c = static_cast<unsigned char>(b_[at_++]);
      v |= static_cast<std::uint64_t>(c & 0x7F) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  }
  bool fail() {
    broken_ = true;
    at_ = end_;
    return false;
  }
  std::string_view b_;
  std::size_t at_, end_;
  bool broken_ = false;
};

// The payloads of the blob fields of a layer entry, in order.
std::vector<wire_field> blob_fields(std::string_view bytes, const weights_layer& entry) {
  std::vector<wire_field> out;
  if (entry.end > bytes.size() || entry.begin >= entry.end) return out;
  field_walk net(bytes, entry.begin, entry.end);
  wire_field layer;
  if (!net.next(layer) || layer.type != 2) return out;
  // New-style layers hold blobs = 7, old-style ones blobs = 6.
  const std::uint32_t blobs = layer.number == 100 ? 7 : 6;
  field_walk fields(bytes, layer.begin, layer.end);
  for (wire_field f; fields.next(f);)
    if (f.number == blobs && f.type == 2) out.push_back(f);
  return out;
}

// Whether a blob's fields hold values other than single-precision data:
// double_data (8), OpenCV's raw_data (12), or a field that is not sound.
bool other_values(std::string_view bytes, const wire_field& blob) {
  field_walk fields(bytes, blob.begin, blob.end);
  for (wire_field f; fields.next(f);) {
    if (f.number == 8 || f.number == 12) return true;
    if (f.number == 5 && f.type != 2 && f.type != 5) return true;
  }
  return fields.broken();
}

std::string shape_text(const blob_shape& s) {
  if (s.empty()) return "none";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) out += (i ? " x " : "") + std::to_string(s[i]);
  return out;
}

}  // namespace

bool blobs_in_float_data(std::string_view bytes, const weights_layer& entry) {
  for (const auto& blob : blob_fields(bytes, entry))
    if (other_values(bytes, blob)) return false;
  return true;
}

std::vector<cv::Mat> read_blobs(std::string_view bytes, const weights_layer& entry, const std::string& file,
                                pages_read pages) {
  const std::vector<wire_field> blobs = blob_fields(bytes, entry);
  std::vector<cv::Mat> out;
  for (std::size_t k = 0; k < blobs.size(); ++k) {
    const auto fail = [&](const std::string& what) {
      return weights_read_error(fmt::format("weights file '{}': layer {}, blob {}: {}", file,
                                            quoted_for_message(entry.name), k + 1, what));
    };
    if (other_values(bytes, blobs[k]))
      throw fail("its values are not single-precision 'data' (double_data or raw_data), or not well formed");
    // The values: packed runs (4 bytes a value) and single values.
    std::uint64_t count = 0;
    field_walk fields(bytes, blobs[k].begin, blobs[k].end);
    for (wire_field f; fields.next(f);)
      if (f.number == 5) {
        if (f.type == 2 && (f.end - f.begin) % 4 != 0) throw fail("packed data is not a whole number of values");
        count += (f.end - f.begin) / 4;
      }
    const blob_shape shape = k < entry.blobs.size() ? entry.blobs[k] : blob_shape{};
    std::vector<int> dims;
    std::uint64_t wanted = 1;
    for (const std::int64_t d : shape) {
      if (d < 0 || d > std::numeric_limits<int>::max())
        throw fail(fmt::format("its shape {} has a dim out of range", shape_text(shape)));
      const auto u = static_cast<std::uint64_t>(d);
      wanted = u != 0 && wanted > std::numeric_limits<std::uint64_t>::max() / u ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : wanted * u;
      dims.push_back(static_cast<int>(d));
    }
    if (shape.empty()) wanted = count;
    if (wanted != count)
      throw fail(fmt::format("it holds {} values, its shape {} wants {}", count, shape_text(shape), wanted));
    if (count > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
      throw fail(fmt::format("{} values are more than one matrix holds", count));
    if (dims.size() < 2) dims = {1, static_cast<int>(count)};
    cv::Mat m(dims, CV_32F);
    auto* dst = reinterpret_cast<char*>(m.data);
    field_walk copy(bytes, blobs[k].begin, blobs[k].end);
    for (wire_field f; copy.next(f);) {
      if (f.number != 5) continue;
      for (std::size_t at = f.begin; at < f.end;) {
        const std::size_t n = std::min(slice_bytes, f.end - at);
        std::memcpy(dst, bytes.data() + at, n);
        if (pages == pages_read::let_go) let_go_of_pages(bytes, at, at + n);
        dst += n;
        at += n;
      }
    }
    out.push_back(m);
  }
  return out;
}

}  // namespace odp
