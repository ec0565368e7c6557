#include "network/blob_resize.h"

#include <cmath>
#include <utility>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace odp {
namespace {

// Source position and weights of one output coordinate, the way OpenCV's
// INTER_LINEAR computes them: centre-aligned, in float, clamped at the edges
// (where the second weight becomes 0).
struct tap {
  int i0, i1;
  float w0, w1;
};

std::vector<tap> taps(int dst_size, int src_size, double inv_scale) {
  std::vector<tap> out(dst_size);
  for (int d = 0; d < dst_size; ++d) {
    float f = static_cast<float>((d + 0.5) * inv_scale - 0.5);
    int s = static_cast<int>(std::floor(f));
    f -= static_cast<float>(s);
    if (s < 0) {
      s = 0;
      f = 0.f;
    }
    if (s >= src_size - 1) {
      s = src_size - 1;
      f = 0.f;
    }
    out[d] = {s, s + 1 < src_size ? s + 1 : s, 1.f - f, f};
  }
  return out;
}

}  // namespace

cv::Mat resize_to_blob(const image& im, double scale, const std::array<float, 3>& means) {
  if (im.empty() || im.dims != 2 || im.type() != CV_8UC3)
    throw std::invalid_argument(fmt::format("resize_to_blob: expected an 8-bit BGR image, got {}",
                                            cv::typeToString(im.type())));
  if (!(scale > 0) || !std::isfinite(scale))
    throw std::invalid_argument(fmt::format("resize_to_blob: scale {} is not positive", scale));
  const int dw = cv::saturate_cast<int>(im.cols * scale);
  const int dh = cv::saturate_cast<int>(im.rows * scale);
  if (dw <= 0 || dh <= 0)
    throw std::invalid_argument(fmt::format("resize_to_blob: {} x {} scaled by {} is empty",
                                            im.cols, im.rows, scale));
  const double inv = 1.0 / scale;
  const std::vector<tap> xs = taps(dw, im.cols, inv), ys = taps(dh, im.rows, inv);

  cv::Mat blob(std::vector<int>{1, 3, dh, dw}, CV_32F);
  float* planes[3] = {blob.ptr<float>(0, 0), blob.ptr<float>(0, 1), blob.ptr<float>(0, 2)};
  const std::size_t w = static_cast<std::size_t>(dw);
  // One band of rows per thread: each band starts by making its first two
  // source rows, so finer bands would repeat that work.
  cv::parallel_for_(cv::Range(0, dh), [&](const cv::Range& rows) {
    // The horizontal pass of two source rows, one plane per channel, so
    // that the vertical pass runs along contiguous values.
    std::vector<float> held(6 * w);
    float* r0[3] = {held.data(), held.data() + w, held.data() + 2 * w};
    float* r1[3] = {held.data() + 3 * w, held.data() + 4 * w, held.data() + 5 * w};
    auto horizontal = [&](int sy, float* const out[3]) {
      const uchar* s = im.ptr<uchar>(sy);
      for (std::size_t x = 0; x < w; ++x) {
        const uchar* p0 = s + 3 * xs[x].i0;
        const uchar* p1 = s + 3 * xs[x].i1;
        const float a0 = xs[x].w0, a1 = xs[x].w1;
        out[0][x] = p0[0] * a0 + p1[0] * a1;
        out[1][x] = p0[1] * a0 + p1[1] * a1;
        out[2][x] = p0[2] * a0 + p1[2] * a1;
      }
    };
    int have0 = -1, have1 = -1;
    for (int y = rows.start; y < rows.end; ++y) {
      const tap& t = ys[y];
      if (have0 != t.i0) {
        if (have1 == t.i0) {
          std::swap(r0, r1);
          std::swap(have0, have1);
        } else {
          horizontal(t.i0, r0);
          have0 = t.i0;
        }
      }
      if (have1 != t.i1) {
        horizontal(t.i1, r1);
        have1 = t.i1;
      }
      const float b0 = t.w0, b1 = t.w1;
      const std::size_t row = static_cast<std::size_t>(y) * w;
      for (int c = 0; c < 3; ++c) {
        const float* u = r0[c];
        const float* v = r1[c];
        float* out = planes[c] + row;
        const float m = means[c];
        for (std::size_t x = 0; x < w; ++x) out[x] = (u[x] * b0 + v[x] * b1) - m;
      }
    }
  }, cv::getNumThreads());
  return blob;
}

}  // namespace odp
