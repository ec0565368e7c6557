#pragma once
// Box coordinates as whole pixel values, truncated toward zero.
#include <string>

#include <od_pred/det.h>

namespace odp {

// Largest magnitude accepted for a pixel coordinate. It leaves room for the
// label offsets so that nothing derived from a box overflows an int.
constexpr double max_pixel_magnitude = 1e9;

// The row's first four values truncated toward zero (10.7 -> 10, -1.5 -> -1).
// Throws std::invalid_argument naming the class and the value when a value is
// not finite or lies beyond max_pixel_magnitude.
bbox_i whole_bbox(const det& row, const std::string& class_name);

}  // namespace odp
