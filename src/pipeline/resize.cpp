/*
 * Chooses a target size, checks it, and only then converts the channels and resamples. Sizes stay
 * in double until the limits have been checked, so the narrowing to int cannot overflow. The
 * factors returned come from the final whole sizes, which lets later steps map coordinates back.
 */
#include "pipeline/resize.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

namespace odp {
namespace {

image to_bgr(const image& im) {
  switch (im.channels()) {
    case 3:
      // Shares the caller's pixels; the other cases allocate a new image.
      return im;
    case 1: {
      image out;
      cv::cvtColor(im, out, cv::COLOR_GRAY2BGR);
      return out;
    }
    case 4: {
      image out;
      cv::cvtColor(im, out, cv::COLOR_BGRA2BGR);
      return out;
    }
    default:
      throw std::invalid_argument(
          fmt::format("resize: expected an image of 1, 3 or 4 channels, got {}", im.channels()));
  }
}

// Nearest whole value, halves away from zero, kept in double so that no
// size, however large, overflows before it is checked.
double rounded(double v) { return std::round(v); }

}  // namespace

resize_result resize(const image& im, int w, int h, double scale) {
  if (im.empty() || im.dims != 2) throw std::invalid_argument("resize: the image is empty");
  if (im.depth() != CV_8U)
    throw std::invalid_argument(
        fmt::format("resize: expected an 8-bit image, got {}", cv::typeToString(im.type())));

  const double in_w = im.cols, in_h = im.rows;
  double out_w, out_h;
  if (w > 0 && h > 0) {
    out_w = w;
    out_h = h;
  } else if (w > 0) {
    out_w = w;
    // A 640x480 image with w = 320 gives 480 * 320 / 640 = 240 rows.
    out_h = rounded(in_h * w / in_w);
  } else if (h > 0) {
    out_h = h;
    out_w = rounded(in_w * h / in_h);
  } else {
    // The finite test is needed for NaN, which would pass this and every later size comparison, as
    // they would all be false.
    if (!std::isfinite(scale) || scale <= 0.0)
      throw std::invalid_argument(fmt::format(
          "resize: resize_scale {} gives an empty image (resize_w and resize_h unset)", scale));
    out_w = rounded(in_w * scale);
    out_h = rounded(in_h * scale);
  }
  // Rounding can empty a side: a 1000x1 image with w = 100 gets a height of 0.1, rounded to 0.
  if (out_w < 1 || out_h < 1)
    throw std::invalid_argument(fmt::format(
        "resize: resize_w {}, resize_h {}, resize_scale {} turn a {}x{} image into an empty "
        "{}x{} image",
        w, h, scale, im.cols, im.rows, out_w, out_h));

  if (out_w > resize_max_side || out_h > resize_max_side || out_w * out_h > resize_max_pixels)
    throw std::invalid_argument(fmt::format(
        "resize: resize_w {}, resize_h {}, resize_scale {} turn a {}x{} image into a {}x{} "
        "image, larger than a resized image may be (sides up to {}, {} pixels in all)",
        w, h, scale, im.cols, im.rows, out_w, out_h, resize_max_side, resize_max_pixels));

  image bgr = to_bgr(im);
  // Compares the rounded sizes, so a scale of 1.001 on a 100x100 image also ends here with factors
  // of exactly 1.0.
  if (out_w == in_w && out_h == in_h) return {bgr, 1.0, 1.0};
  image out;
  cv::resize(bgr, out, cv::Size(static_cast<int>(out_w), static_cast<int>(out_h)), 0, 0,
             cv::INTER_LINEAR);
  // Not the requested scale: a width of 101 at 0.5 becomes 51, a factor of about 0.505.
  return {out, out_w / in_w, out_h / in_h};
}

}  // namespace odp
