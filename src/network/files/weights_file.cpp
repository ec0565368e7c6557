/*
 * Walks the protobuf wire format of a weights file and reports its layers, with their names,
 * positions and blob shapes, without copying any values. weights_layers goes over the top-level
 * fields, opens a nested reader on each layer entry and passes its blobs to check_blob, which
 * checks the lengths of packed data and works out the shape. weight_shapes merges those layers by
 * name and scan_weights reduces the result to counts, so malformed bytes raise the same errors
 * through all three. Readers carry a description of where they are, which name_in helps to fill in
 * even for an entry that is cut short.
 */
#include "network/files/weights_file.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/writable_text.h"
#include "network/files/wire_reader.h"

namespace odp {
namespace {

using field = wire_field;
using reader = wire_reader;

// The name field of a layer message that may be cut short, or nothing:
// fields are skipped up to the end of what is there, without errors.
std::optional<std::string> name_in(std::string_view b, std::size_t i, std::size_t end,
                                   std::uint32_t name_field) {
  while (i < end) {
    std::uint64_t key = 0;
    int shift = 0;
    for (;; shift += 7) {
      // A 64-bit varint takes at most ten bytes, so an eleventh is refused, as is one that runs
      // off the end.
      if (i >= end || shift >= 64) return std::nullopt;
      const auto c = static_cast<unsigned char>(b[i++]);
      // Seven bits per byte, lowest first: A2 06 gives 34 + 6 * 128 = 802, which is field 100 (802
      // >> 3) of type 2 (802 & 7).
      key |= static_cast<std::uint64_t>(c & 0x7F) << shift;
      if (!(c & 0x80)) break;
    }
    std::uint64_t len = 0;
    switch (key & 7) {
      case 0:
        while (i < end && (static_cast<unsigned char>(b[i]) & 0x80)) ++i;
        ++i;
        continue;
      case 1: i += 8; continue;
      case 5: i += 4; continue;
      case 2:
        for (shift = 0;; shift += 7) {
          if (i >= end || shift >= 64) return std::nullopt;
          const auto c = static_cast<unsigned char>(b[i++]);
          len |= static_cast<std::uint64_t>(c & 0x7F) << shift;
          if (!(c & 0x80)) break;
        }
        if ((key >> 3) == name_field) {
          // A name that is itself cut short counts as no name, not as a partial one.
          if (len > end - i) return std::nullopt;
          return std::string(b.substr(i, static_cast<std::size_t>(len)));
        }
        if (len > end - i) return std::nullopt;
        i += static_cast<std::size_t>(len);
        continue;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string layer_where(const std::string& name) {
  return "layer " + quoted_for_message(name);
}

// A packed run of numbers: every number must end inside the field.
void check_packed_varints(std::string_view b, const field& f, reader& r) {
  bool open = false;
  // Only the last byte decides: its high bit says that the number goes on, past the field. An
  // empty run leaves the flag false.
  for (std::size_t i = f.begin; i < f.end; ++i) open = static_cast<unsigned char>(b[i]) & 0x80;
  if (open) r.fail("a packed dimension runs past its field");
}

// Reads one number and moves i past it; 96 01 gives 22 + 128 = 150. It takes at least one byte
// whenever i is before end, so the loop over a packed run comes to its end.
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
blob_shape check_blob(std::string_view b, const field& blob, const std::string& file,
                      const std::string& where) {
  reader r(b, blob.begin, blob.end, file, where);
  blob_shape shape;
  bool has_shape = false;
  std::int64_t legacy[4] = {0, 0, 0, 0};
  bool has_legacy = false;
  while (!r.done()) {
    const field f = r.next();
    if ((f.number == 5 || f.number == 6) && f.type == 2 && (f.end - f.begin) % 4 != 0)
      r.fail("packed float data is not a whole number of values");
    if ((f.number == 8 || f.number == 9) && f.type == 2 && (f.end - f.begin) % 8 != 0)
      r.fail("packed double data is not a whole number of values");
    if (f.number >= 1 && f.number <= 4 && f.type == 0) {
      // Fields 1 to 4 fill slots 0 to 3; one that is not given stays 0.
      legacy[f.number - 1] = static_cast<std::int64_t>(f.varint);
      has_legacy = true;
    }
    if (f.number == 7 && f.type == 2) {
      has_shape = true;
      // A later shape message replaces an earlier one instead of adding dims to it.
      shape.clear();
      reader s(b, f.begin, f.end, file, where + " shape");
      while (!s.done()) {
        const field d = s.next();
        if (d.number == 1 && d.type == 2) {
          check_packed_varints(b, d, s);
          for (std::size_t i = d.begin; i < d.end;)
            shape.push_back(static_cast<std::int64_t>(varint_at(b, i, d.end)));
        } else if (d.number == 1 && d.type == 0) {
          // An unpacked dim arrives as a field of its own and is appended in order. A negative dim
          // stays negative through the cast, and read_blobs refuses it.
          shape.push_back(static_cast<std::int64_t>(d.varint));
        }
      }
    }
  }
  // A shape message wins over the legacy dims even when it is empty.
  if (!has_shape && has_legacy) shape.assign(legacy, legacy + 4);
  return shape;
}

}  // namespace

std::vector<weights_layer> weights_layers(std::string_view bytes, const std::string& file) {
  std::vector<weights_layer> out;
  reader net(bytes, 0, bytes.size(), file, "network");
  // A layer entry cut short is named by the name it still holds.
  net.on_truncated([&](std::uint32_t number, std::size_t from, std::size_t to) {
    if (number != 100 && number != 2) return;
    if (auto name = name_in(bytes, from, to, number == 100 ? 1 : 4))
      net.name(fmt::format("{}, the last layer of the file, cut short", layer_where(*name)));
  });
  while (!net.done()) {
    // Taken before the key is read, so that begin covers the key too: blob_fields reads it again
    // to tell the two styles apart.
    const std::size_t start = net.pos();
    const field f = net.next();
    const bool new_style = f.number == 100, old_style = f.number == 2;
    if (!new_style && !old_style) continue;
    if (f.type != 2) net.fail("a layer entry is not a message");
    // New-style layers hold name = 1 and blobs = 7; old-style ones name = 4
    // and blobs = 6.
    const std::uint32_t name_field = new_style ? 1 : 4, blobs_field = new_style ? 7 : 6;
    // Looked up ahead of the full pass because the reader needs a name for its errors from the
    // first field on. Without one the entry goes by its position, counted from 1.
    const std::optional<std::string> early_name = name_in(bytes, f.begin, f.end, name_field);
    reader layer(bytes, f.begin, f.end, file,
                 early_name ? layer_where(*early_name)
                            : fmt::format("layer entry {} of the file", out.size() + 1));
    weights_layer l;
    l.begin = start;
    l.end = f.end;
    while (!layer.done()) {
      const field lf = layer.next();
      if (lf.number == name_field && lf.type == 2) {
        l.name = std::string(bytes.substr(lf.begin, lf.end - lf.begin));
      } else if (lf.number == blobs_field && lf.type == 2) {
        // Adds one shape per blob, even an empty one, which keeps the list in step with the blobs
        // that read_blobs finds.
        l.blobs.push_back(check_blob(bytes, lf, file,
                                     fmt::format("{}, blob {}", layer_where(l.name), l.blobs.size() + 1)));
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::map<std::string, std::vector<blob_shape>> weight_shapes(std::string_view bytes,
                                                           const std::string& file) {
  std::map<std::string, std::vector<blob_shape>> out;
  for (auto& l : weights_layers(bytes, file)) {
    // Creates the key even for a layer without blobs. Entries sharing a name are joined in file
    // order: two with 2 and 1 blobs give one list of 3 shapes.
    auto& held = out[l.name];
    held.insert(held.end(), l.blobs.begin(), l.blobs.end());
  }
  return out;
}

// Layers without blobs are listed with a count of 0.
std::map<std::string, int> scan_weights(std::string_view bytes, const std::string& file) {
  std::map<std::string, int> out;
  for (const auto& [name, blobs] : weight_shapes(bytes, file)) out[name] = static_cast<int>(blobs.size());
  return out;
}

}  // namespace odp
