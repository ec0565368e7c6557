/*
 * Turns layer names, types and float blobs into the bytes of a weights file. Each message is built
 * in a string of its own and then put into the one around it, because its length has to be written
 * before its content.
 */
#include "testkit/caffemodel_writer.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace odp {
namespace {

enum wire : std::uint32_t { VARINT = 0, LEN = 2 };

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Field 100 with LEN gives 800 | 2 = 802, written as 0xA2 0x06.
void put_key(std::string& out, std::uint32_t field, wire type) {
  put_varint(out, (static_cast<std::uint64_t>(field) << 3) | type);
}

void put_bytes(std::string& out, std::uint32_t field, const std::string& bytes) {
  put_key(out, field, LEN);
  put_varint(out, bytes.size());
  out += bytes;
}

std::string encode_blob(const weight_blob& b) {
  std::int64_t count = 1;
  for (auto d : b.shape) count *= d;
  // An empty shape is refused even for a single value, although its product is 1.
  if (b.shape.empty() || count != static_cast<std::int64_t>(b.data.size()))
    throw std::invalid_argument(fmt::format(
        "encode_caffemodel: a blob of {} values does not fit its shape of {} dimensions",
        b.data.size(), b.shape.size()));
  std::string dims;
  for (auto d : b.shape) put_varint(dims, static_cast<std::uint64_t>(d));
  std::string shape;
  put_bytes(shape, 1, dims);  // packed dim

  std::string data(b.data.size() * sizeof(float), '\0');
  // The wire format stores floats little-endian, as the hosts we build for do.
  std::memcpy(data.data(), b.data.data(), data.size());

  std::string out;
  put_bytes(out, 5, data);   // packed data
  put_bytes(out, 7, shape);  // shape
  return out;
}

}  // namespace

std::string encode_caffemodel(const std::string& net_name, const std::vector<layer_weights>& layers) {
  std::string out;
  put_bytes(out, 1, net_name);
  for (const auto& l : layers) {
    std::string layer;
    put_bytes(layer, 1, l.name);
    put_bytes(layer, 2, l.type);
    for (const auto& b : l.blobs) put_bytes(layer, 7, encode_blob(b));
    put_bytes(out, 100, layer);
  }
  return out;
}

void write_caffemodel(const std::string& path, const std::string& net_name,
                      const std::vector<layer_weights>& layers) {
  // Encoded before the file is opened, so a bad blob throws without emptying an existing file.
  const std::string bytes = encode_caffemodel(net_name, layers);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error(fmt::format("cannot write weights file '{}'", path));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error(fmt::format("cannot write weights file '{}'", path));
}

}  // namespace odp
