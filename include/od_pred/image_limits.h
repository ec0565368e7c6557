#pragma once
// Bounds on the image files of a folder run, set by the host through the
// environment: the largest file that is read and the most pixels an image
// header may claim before it is decoded.
#include <cstdint>
#include <optional>
#include <string>

namespace odp {

inline constexpr const char* max_image_bytes_variable = "OD_PRED_MAX_IMAGE_BYTES";
inline constexpr const char* max_image_pixels_variable = "OD_PRED_MAX_IMAGE_PIXELS";
inline constexpr std::uint64_t default_max_image_bytes = std::uint64_t{1} << 30;  // 1 GiB
inline constexpr std::uint64_t default_max_image_pixels = 100'000'000;          // 100 megapixels

struct image_limits {
  std::uint64_t max_bytes = default_max_image_bytes;
  std::uint64_t max_pixels = default_max_image_pixels;
};

// The value of a limit variable: `value` absent or empty gives `fallback`;
// otherwise it must be a whole number above 0 written in decimal digits
// only. Anything else is a std::invalid_argument naming the variable and the
// value.
std::uint64_t limit_value(const char* variable, const std::optional<std::string>& value,
                          std::uint64_t fallback);

// Both limits from the process environment.
image_limits image_limits_from_environment();

}  // namespace odp
