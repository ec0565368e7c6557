#pragma once
// The picture size an encoded image claims in its header, read without
// decoding, so that an image too large to decode can be refused first.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace odp {

struct header_size {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The width and height in the header of a JPEG (the first start-of-frame
// segment), PNG (IHDR) or BMP (the info header) held in `data`. Nothing
// for other formats and for headers that are cut short or malformed: those
// are left to the decoder. Reads only within the `size` bytes.
std::optional<header_size> image_header_size(const std::uint8_t* data, std::size_t size);

// Whether `data` starts with the signature of a format whose header
// image_header_size reads (JPEG, PNG, BMP).
bool has_sized_header_format(const std::uint8_t* data, std::size_t size);

}  // namespace odp
