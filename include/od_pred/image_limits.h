#pragma once
// Bounds on the image files of a folder run, set by the host through the
// environment: the largest file that is read, the most pixels an image
// header may claim before it is decoded, and the decoded bytes the parallel
// run may hold read ahead.
#include <cstdint>
#include <optional>
#include <string>

#include <od_pred/limit_value.h>

namespace odp {

inline constexpr const char* max_image_bytes_variable = "OD_PRED_MAX_IMAGE_BYTES";
inline constexpr const char* max_image_pixels_variable = "OD_PRED_MAX_IMAGE_PIXELS";
inline constexpr std::uint64_t default_max_image_bytes = std::uint64_t{1} << 30;  // 1 GiB
inline constexpr std::uint64_t default_max_image_pixels = 100'000'000;          // 100 megapixels
// The parallel run's read-ahead in decoded bytes (images read, not yet done).
inline constexpr const char* read_ahead_bytes_variable = "OD_PRED_READ_AHEAD_BYTES";
inline constexpr std::uint64_t default_read_ahead_bytes = std::uint64_t{1} << 30;  // 1 GiB

struct image_limits {
  std::uint64_t max_bytes = default_max_image_bytes;
  std::uint64_t max_pixels = default_max_image_pixels;
  std::uint64_t read_ahead_bytes = default_read_ahead_bytes;
};

// The limits from the process environment.
image_limits image_limits_from_environment();

}  // namespace odp
