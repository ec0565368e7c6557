#pragma once
// Companion resize: brings a region of interest to the prediction size.
#include <od_pred/image.h>

namespace odp {

struct resize_result {
  image im;        // 8-bit, three channels, blue-green-red
  double scale_w;  // resized width / input width
  double scale_h;  // resized height / input height
};

// The largest resized image: OpenCV's own default limits for a decoded
// image (a side of 2^20 pixels, 2^30 pixels in all).
inline constexpr int resize_max_side = 1 << 20;
inline constexpr double resize_max_pixels = 1 << 30;

// Target size, from the first rule that applies:
//   - `w` > 0 and `h` > 0: exactly w x h;
//   - only `w` > 0 (or only `h` > 0): that side, the other side keeps the
//     aspect ratio (rounded to the nearest pixel);
//   - neither: both sides multiplied by `scale` (rounded).
// The factors are the real ratios of output to input size per axis, so a
// coordinate of the result divided by its factor is the coordinate in `im`.
// When the target size equals the input size the pixels are not resampled
// and both factors are exactly 1.0 (a three-channel input is then returned
// as is, sharing its pixels). Single-channel and four-channel inputs come
// out as three-channel BGR. Resampling is bilinear.
// Throws std::invalid_argument for an empty or non-8-bit input, an
// unsupported channel count, or a size or scale that gives an empty image or
// one larger than resize_max_side / resize_max_pixels allow.
resize_result resize(const image& im, int w, int h, double scale);

}  // namespace odp
