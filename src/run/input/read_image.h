#pragma once
// Reading one image file of a folder run.
#include <cstdint>
#include <string>
#include <vector>

#include <od_pred/image.h>

#include <od_pred/image_limits.h>

namespace odp {

// What reading an image file gave: its bytes, or, when the file was not
// read, why (`refused`, a text that follows the file's name in a message).
struct file_bytes {
  std::vector<std::uint8_t> bytes;
  std::string refused;
};

// The whole content of `path` when it is a regular file (after following
// symbolic links) of at most `max_bytes` bytes. A named pipe, a device, a
// socket or a folder is refused without being opened for reading, a larger
// file before any byte is read (or as soon as a growing file passes the
// limit). Throws std::runtime_error naming the file and the system's reason
// when it cannot be looked at, opened or read (no such file, no permission).
file_bytes read_image_bytes(const std::string& path, std::uint64_t max_bytes);

// As read_image_bytes with the default byte limit; a refusal is a
// std::runtime_error naming the file and why.
std::vector<std::uint8_t> read_file_bytes(const std::string& path);

// Why bytes whose header claims more than `max_pixels` pixels (width x
// height), or bytes of a format whose header is not read (neither JPEG,
// PNG nor BMP), are not decoded; empty when the header is within the limit,
// for empty bytes and for a JPEG, PNG or BMP header that gives no size
// (image_header_size), which load_image_file does not decode either.
std::string pixel_limit_refusal(const std::vector<std::uint8_t>& bytes, std::uint64_t max_pixels);

// The image as stored (own channels and depth, alpha included). Bytes that
// do not decode, an empty buffer included, give an empty image; so do DICOM
// files ("DICM" at byte 128), which are not read. The decoder's
// out-of-memory error (cv::Error::StsNoMem) is passed on.
image decode_image(const std::vector<std::uint8_t>& bytes);

// Reads and decodes one image file of a folder run within `limits`. A file
// refused by read_image_bytes or pixel_limit_refusal is logged at error,
// naming it and why, and gives an empty image, the unusable-image case;
// so do bytes whose header gives no size, without a message.
image load_image_file(const std::string& path, const image_limits& limits);

}  // namespace odp
