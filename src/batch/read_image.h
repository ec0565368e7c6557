#pragma once
// Reading one image file of a folder run.
#include <cstdint>
#include <string>
#include <vector>

#include <od_pred/image.h>

namespace odp {

// The whole content of a file. Throws std::runtime_error naming the file
// when it cannot be opened or read (a folder, for instance).
std::vector<std::uint8_t> read_file_bytes(const std::string& path);

// The image as stored (own channels and depth, alpha included). Bytes that
// do not decode, an empty buffer included, give an empty image.
image decode_image(const std::vector<std::uint8_t>& bytes);

}  // namespace odp
