// Reading the picture size from JPEG, PNG and BMP headers.
#include "run/input/image_header.h"

#include <cstring>

namespace odp {

namespace {

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le16(const std::uint8_t* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t le32(const std::uint8_t* p) { return (le16(p + 2) << 16) | le16(p); }

std::uint64_t magnitude(std::uint32_t v) {  // of a two's-complement 32-bit value
  return (v & 0x80000000u) ? std::uint64_t{~v} + 1 : v;
}

bool is_start_of_frame(std::uint8_t marker) {
  // SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<header_size> jpeg_size(const std::uint8_t* d, std::size_t n) {
  std::size_t i = 2;  // after SOI
  while (i < n) {
    // The decoder skips stray bytes before a marker (with a warning), so a
    // segment that is longer than its length field says hides nothing.
    while (i < n && d[i] != 0xFF) ++i;
    while (i < n && d[i] == 0xFF) ++i;  // fill bytes
    if (i >= n) return std::nullopt;
    const std::uint8_t marker = d[i++];
    if (marker == 0x00) continue;  // a stuffed 0xFF byte, not a marker
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end, or scan before a frame
    if (i + 2 > n) return std::nullopt;
    const std::size_t length = be16(d + i);
    if (is_start_of_frame(marker)) {
      if (length < 7 || i + 7 > n) return std::nullopt;
      // length, precision, height, width
      return header_size{be16(d + i + 5), be16(d + i + 3)};
    }
    // A length below 2 does not even cover the length field: the decoder
    // skips nothing then and reads on right after the field.
    i += length < 2 ? 2 : length;
  }
  return std::nullopt;
}

std::optional<header_size> png_size(const std::uint8_t* d, std::size_t n) {
  // signature, chunk length, "IHDR", width, height
  if (n < 24 || std::memcmp(d + 12, "IHDR", 4) != 0) return std::nullopt;
  return header_size{be32(d + 16), be32(d + 20)};
}

std::optional<header_size> bmp_size(const std::uint8_t* d, std::size_t n) {
  if (n < 18) return std::nullopt;
  const std::uint32_t info = le32(d + 14);
  if (info == 12) {  // OS/2 core header: 16-bit sizes
    if (n < 22) return std::nullopt;
    return header_size{le16(d + 18), le16(d + 20)};
  }
  if (info < 40 || n < 26) return std::nullopt;
  return header_size{magnitude(le32(d + 18)), magnitude(le32(d + 22))};
}

}  // namespace

namespace {

enum class sized_format { none, jpeg, png, bmp };

sized_format format_of(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return sized_format::jpeg;
  if (size >= 8 && std::memcmp(data, png_signature, 8) == 0) return sized_format::png;
  if (size >= 2 && data[0] == 'B' && data[1] == 'M') return sized_format::bmp;
  return sized_format::none;
}

}  // namespace

std::optional<header_size> image_header_size(const std::uint8_t* data, std::size_t size) {
  switch (format_of(data, size)) {
    case sized_format::jpeg: return jpeg_size(data, size);
    case sized_format::png: return png_size(data, size);
    case sized_format::bmp: return bmp_size(data, size);
    case sized_format::none: break;
  }
  return std::nullopt;
}

bool has_sized_header_format(const std::uint8_t* data, std::size_t size) {
  return format_of(data, size) != sized_format::none;
}

}  // namespace odp
