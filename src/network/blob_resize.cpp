#include "network/blob_resize.h"

#include <cmath>
#include <utility>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "network/processor_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
    // Doubling 2 pixels to 4 (inv_scale 0.5) gives positions -0.25, 0.25, 0.75 and 1.25. The first
    // clamps to pixel 0 and the last to pixel 1, both with full weight; the second takes 0.75 of
    // pixel 0 and 0.25 of pixel 1.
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
    // At the last pixel both indices are the same, so the reader never steps past the edge even
    // though the second weight is 0.
    out[d] = {s, s + 1 < src_size ? s + 1 : s, 1.f - f, f};
  }
  return out;
}

// The horizontal taps as columns: byte offsets of the two source pixels
// within a row and their weights, and how many leading outputs may read
// four bytes at either offset without passing the row's end.
struct row_taps {
  std::vector<int> off0, off1;
  std::vector<float> w0, w1;
  std::size_t four_byte_safe = 0;
};

row_taps columns_of(const std::vector<tap>& xs, int src_cols) {
  row_taps t;
  for (const tap& x : xs) {
    t.off0.push_back(3 * x.i0);
    t.off1.push_back(3 * x.i1);
    t.w0.push_back(x.w0);
    t.w1.push_back(x.w1);
  }
  // Offsets never decrease along the row.
  while (t.four_byte_safe < xs.size() && t.off1[t.four_byte_safe] + 4 <= 3 * src_cols) ++t.four_byte_safe;
  return t;
}

// One source row's horizontal pass for outputs [from, to): out[c][x] =
// p0[c] * w0 + p1[c] * w1, as floats.
void horizontal_plain(const uchar* s, const row_taps& t, std::size_t from, std::size_t to,
                      float* const out[3]) {
  for (std::size_t x = from; x < to; ++x) {
    const uchar* p0 = s + t.off0[x];
    const uchar* p1 = s + t.off1[x];
    const float a0 = t.w0[x], a1 = t.w1[x];
    out[0][x] = p0[0] * a0 + p1[0] * a1;
    out[1][x] = p0[1] * a0 + p1[1] * a1;
    out[2][x] = p0[2] * a0 + p1[2] * a1;
  }
}

#if defined(__x86_64__)
// The same pass eight outputs at a time: each pixel's four bytes gathered
// as one 32-bit lane, its channels shifted out, converted and weighted with
// the same multiplications and addition as above (no fused multiply-add),
// so the values are bit for bit the plain pass's. Returns how many leading
// outputs it made.
__attribute__((target("avx2"))) std::size_t horizontal_avx2(const uchar* s, const row_taps& t,
                                                             float* const out[3]) {
  const std::size_t n = t.four_byte_safe / 8 * 8;
  const __m256i low = _mm256_set1_epi32(0xff);
  const int* base = reinterpret_cast<const int*>(s);
  for (std::size_t x = 0; x < n; x += 8) {
    const __m256i o0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.off0.data() + x));
    const __m256i o1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.off1.data() + x));
    const __m256i g0 = _mm256_i32gather_epi32(base, o0, 1);
    const __m256i g1 = _mm256_i32gather_epi32(base, o1, 1);
    const __m256 a0 = _mm256_loadu_ps(t.w0.data() + x), a1 = _mm256_loadu_ps(t.w1.data() + x);
    for (int c = 0; c < 3; ++c) {
      const __m256 v0 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(g0, 8 * c), low));
      const __m256 v1 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(g1, 8 * c), low));
      _mm256_storeu_ps(out[c] + x, _mm256_add_ps(_mm256_mul_ps(v0, a0), _mm256_mul_ps(v1, a1)));
    }
  }
  return n;
}

#endif

// The vertical pass of one plane's row: out = (u * b0 + v * b1) - m.
__attribute__((always_inline)) inline void vertical_plain(const float* u, const float* v, float b0, float b1,
                                                          float m, std::size_t n, float* out) {
  for (std::size_t x = 0; x < n; ++x) out[x] = (u[x] * b0 + v[x] * b1) - m;
}

#if defined(__x86_64__)
// The same loop in 256-bit registers: the same operations, none fused.
__attribute__((target("avx2"))) void vertical_avx2(const float* u, const float* v, float b0, float b1,
                                                   float m, std::size_t n, float* out) {
  vertical_plain(u, v, b0, b1, m, n, out);
}
#endif

void vertical(const float* u, const float* v, float b0, float b1, float m, std::size_t n, float* out) {
#if defined(__x86_64__)
  if (processor_has_avx2()) return vertical_avx2(u, v, b0, b1, m, n, out);
#endif
  vertical_plain(u, v, b0, b1, m, n, out);
}

void horizontal(const uchar* s, const row_taps& t, float* const out[3]) {
  std::size_t done = 0;
#if defined(__x86_64__)
  if (processor_has_avx2()) done = horizontal_avx2(s, t, out);
#endif
  horizontal_plain(s, t, done, t.off0.size(), out);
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
  const std::vector<tap> ys = taps(dh, im.rows, inv);
  const row_taps xs = columns_of(taps(dw, im.cols, inv), im.cols);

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
    int have0 = -1, have1 = -1;
    for (int y = rows.start; y < rows.end; ++y) {
      const tap& t = ys[y];
      if (have0 != t.i0) {
        if (have1 == t.i0) {
          std::swap(r0, r1);
          std::swap(have0, have1);
        } else {
          horizontal(im.ptr<uchar>(t.i0), xs, r0);
          have0 = t.i0;
        }
      }
      if (have1 != t.i1) {
        horizontal(im.ptr<uchar>(t.i1), xs, r1);
        have1 = t.i1;
      }
      const float b0 = t.w0, b1 = t.w1;
      const std::size_t row = static_cast<std::size_t>(y) * w;
      for (int c = 0; c < 3; ++c) vertical(r0[c], r1[c], b0, b1, means[c], w, planes[c] + row);
    }
  }, cv::getNumThreads());
  return blob;
}

}  // namespace odp
