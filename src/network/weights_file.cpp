/*
 * Walks the protobuf wire format of a Caffe network by hand and collects the blob shapes of its
 * layers. Nested readers, one per message, share the same bytes but are each confined to their own
 * range, so a bad length in an inner message cannot lead outside it. Network entries lead to
 * layers, layers to blobs and blobs to shapes; a structural fault at any of these levels throws
 * through the reader that met it.
 */
#include "network/weights_file.h"

#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace odp {
namespace {

struct field {
  std::uint32_t number = 0;
  std::uint32_t type = 0;
  std::uint64_t varint = 0;
  // Offsets into the whole file, not into the enclosing message, so they can be handed straight to
  // a nested reader.
  std::size_t begin = 0, end = 0;  // payload of a length-delimited field
};

// A cursor over one message that keeps i_ <= end_. It holds `file` by reference, so the string
// must outlive the reader.
class reader {
 public:
  reader(std::string_view b, std::size_t begin, std::size_t end, const std::string& file,
         const char* where)
      : b_(b), i_(begin), end_(end), file_(file), where_(where) {}

  bool done() const { return i_ >= end_; }

  // Splits the key into number and wire type: key 10 is field 1 of type 2. Payloads of type 2 are
  // stepped over, not entered; the caller opens a new reader on begin..end if it wants the
  // contents.
  field next() {
    field f;
    const std::uint64_t key = varint();
    f.number = static_cast<std::uint32_t>(key >> 3);
    f.type = static_cast<std::uint32_t>(key & 7);
    if (f.number == 0) fail("a field has number 0");
    switch (f.type) {
      case 0:
        f.varint = varint();
        break;
      case 1:
        skip(8);
        break;
      case 5:
        skip(4);
        break;
      case 2: {
        const std::uint64_t n = varint();
        // Compared with what remains rather than by adding n to i_, since a huge n could wrap the
        // sum round and pass.
        if (n > end_ - i_)
          fail(fmt::format("field {} claims {} bytes but only {} remain (the file is truncated?)",
                           f.number, n, end_ - i_));
        f.begin = i_;
        f.end = i_ + static_cast<std::size_t>(n);
        i_ = f.end;
        break;
      }
      default:
        // Group markers, wire types 3 and 4, end up here as well and are refused.
        fail(fmt::format("field {} has the unknown wire type {}", f.number, f.type));
    }
    return f;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(fmt::format("weights file '{}' is malformed: {} at byte {} ({})",
                                         file_, what, i_, where_));
  }

 private:
  // Seven bits per byte, lowest first, the high bit meaning that more follow: bytes 0xAC 0x02 give
  // 44 + (2 << 7) = 300.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (i_ >= end_) fail("a number runs past the end of its message (the file is truncated?)");
      const auto c = static_cast<unsigned char>(b_[i_++]);
      v |= static_cast<std::uint64_t>(c & 0x7F) << shift;
      if (!(c & 0x80)) return v;
    }
    fail("a number is longer than 10 bytes");
  }
  void skip(std::size_t n) {
    if (n > end_ - i_) fail("a fixed-size value runs past the end (the file is truncated?)");
    i_ += n;
  }

  std::string_view b_;
  std::size_t i_, end_;
  const std::string& file_;
  const char* where_;
};

// A packed run of numbers: every number must end inside the field.
void check_packed_varints(std::string_view b, const field& f, reader& r) {
  bool open = false;
  // Each pass overwrites the flag, so only the last byte counts: its high bit set means the final
  // number is unfinished. An empty field passes.
  for (std::size_t i = f.begin; i < f.end; ++i) open = static_cast<unsigned char>(b[i]) & 0x80;
  if (open) r.fail("a packed dimension runs past its field");
}

// Reports no errors itself: it relies on check_packed_varints having run on the same field, and
// moves `i` on to the next number.
std::uint64_t varint_at(std::string_view b, std::size_t& i, std::size_t end) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64 && i < end; shift += 7) {
    const auto c = static_cast<unsigned char>(b[i++]);
    v |= static_cast<std::uint64_t>(c & 0x7F) << shift;
    if (!(c & 0x80)) break;
  }
  return v;
}

// Checks one blob and returns its shape: the dims of its BlobShape, or the
// legacy num, channels, height and width when it has no BlobShape.
blob_shape check_blob(std::string_view b, const field& blob, const std::string& file) {
  reader r(b, blob.begin, blob.end, file, "blob");
  blob_shape shape;
  bool has_shape = false;
  std::int64_t legacy[4] = {0, 0, 0, 0};
  bool has_legacy = false;
  while (!r.done()) {
    const field f = r.next();
    // Only the packed form needs this test; values stored one by one have fixed-size wire types
    // that next() already checks.
    if ((f.number == 5 || f.number == 6) && f.type == 2 && (f.end - f.begin) % 4 != 0)
      r.fail("packed float data is not a whole number of values");
    if ((f.number == 8 || f.number == 9) && f.type == 2 && (f.end - f.begin) % 8 != 0)
      r.fail("packed double data is not a whole number of values");
    if (f.number >= 1 && f.number <= 4 && f.type == 0) {
      legacy[f.number - 1] = static_cast<std::int64_t>(f.varint);
      has_legacy = true;
    }
    if (f.number == 7 && f.type == 2) {
      has_shape = true;
      // If the shape field is repeated, the last one replaces the earlier ones.
      shape.clear();
      reader s(b, f.begin, f.end, file, "blob shape");
      while (!s.done()) {
        const field d = s.next();
        if (d.number == 1 && d.type == 2) {
          check_packed_varints(b, d, s);
          for (std::size_t i = d.begin; i < d.end;)
            shape.push_back(static_cast<std::int64_t>(varint_at(b, i, d.end)));
        } else if (d.number == 1 && d.type == 0) {
          shape.push_back(static_cast<std::int64_t>(d.varint));
        }
      }
    }
  }
  // A BlobShape wins even when it has no dims. Legacy dims the blob leaves out stay 0, so a blob
  // with just num = 5 gives 5 x 0 x 0 x 0.
  if (!has_shape && has_legacy) shape.assign(legacy, legacy + 4);
  return shape;
}

}  // namespace

std::map<std::string, std::vector<blob_shape>> weight_shapes(std::string_view bytes,
                                                           const std::string& file) {
  std::map<std::string, std::vector<blob_shape>> out;
  reader net(bytes, 0, bytes.size(), file, "network");
  while (!net.done()) {
    const field f = net.next();
    const bool new_style = f.number == 100, old_style = f.number == 2;
    // Other network fields are not looked into, but next() has already checked that they lie
    // inside the file.
    if (!new_style && !old_style) continue;
    if (f.type != 2) net.fail("a layer entry is not a message");
    // New-style layers hold name = 1 and blobs = 7; old-style ones name = 4
    // and blobs = 6.
    const std::uint32_t name_field = new_style ? 1 : 4, blobs_field = new_style ? 7 : 6;
    reader layer(bytes, f.begin, f.end, file, "layer");
    std::string name;
    std::vector<blob_shape> blobs;
    while (!layer.done()) {
      const field lf = layer.next();
      if (lf.number == name_field && lf.type == 2) {
        name = std::string(bytes.substr(lf.begin, lf.end - lf.begin));
      } else if (lf.number == blobs_field && lf.type == 2) {
        blobs.push_back(check_blob(bytes, lf, file));
      }
    }
    // Entries of the same name have their blobs appended in file order, and a layer without blobs
    // still gets an entry with an empty list.
    auto& held = out[name];
    held.insert(held.end(), blobs.begin(), blobs.end());
  }
  return out;
}

std::map<std::string, int> scan_weights(std::string_view bytes, const std::string& file) {
  std::map<std::string, int> out;
  for (const auto& [name, blobs] : weight_shapes(bytes, file)) out[name] = static_cast<int>(blobs.size());
  return out;
}

}  // namespace odp
