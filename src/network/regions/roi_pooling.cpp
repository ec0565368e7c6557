#include "network/regions/roi_pooling.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>

namespace odp {
namespace {

// The bins of a region along one axis: cells lo..hi (at least one) cut into
// `bins` parts, part k from the floor of its start to the ceiling of its
// end, clipped to a map of `size` cells.
void bin_edges(int lo, int hi, int bins, int size, int* start, int* end) {
  const float bin = static_cast<float>(std::max(hi - lo + 1, 1)) / bins;
  for (int k = 0; k < bins; ++k) {
    start[k] = std::clamp(static_cast<int>(std::floor(k * bin)) + lo, 0, size);
    end[k] = std::clamp(static_cast<int>(std::ceil((k + 1) * bin)) + lo, 0, size);
  }
}

// acc[c] = max(acc[c], cell[c]) for the `n` channels of a cell, in the
// widest vector instructions the processor has.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void max_into(float* acc, const float* cell, int n) {
  for (int c = 0; c < n; ++c) acc[c] = std::max(acc[c], cell[c]);
}

struct region {
  int n = 0;                        // batch index
  std::vector<int> hs, he, ws, we;  // bin edges: rows, columns
};

region region_of(const float* roi, int pooled_h, int pooled_w, float spatial_scale, int H, int W) {
  region g;
  g.n = static_cast<int>(roi[0]);
  const int x0 = static_cast<int>(std::round(roi[1] * spatial_scale));
  const int y0 = static_cast<int>(std::round(roi[2] * spatial_scale));
  const int x1 = static_cast<int>(std::round(roi[3] * spatial_scale));
  const int y1 = static_cast<int>(std::round(roi[4] * spatial_scale));
  g.hs.resize(static_cast<std::size_t>(pooled_h));
  g.he.resize(static_cast<std::size_t>(pooled_h));
  g.ws.resize(static_cast<std::size_t>(pooled_w));
  g.we.resize(static_cast<std::size_t>(pooled_w));
  bin_edges(y0, y1, pooled_h, H, g.hs.data(), g.he.data());
  bin_edges(x0, x1, pooled_w, W, g.ws.data(), g.we.data());
  return g;
}

}  // namespace

void roi_max_pool(const cv::Mat& features, feature_layout layout, const cv::Mat& rois, int pooled_h,
                  int pooled_w, float spatial_scale, cv::Mat& out) {
  if (features.dims != 4 || features.type() != CV_32F || !features.isContinuous())
    throw std::invalid_argument("region pooling: the features must be continuous 4-D 32-bit floats");
  if (rois.dims != 2 || rois.cols != 5 || rois.type() != CV_32F || !rois.isContinuous())
    throw std::invalid_argument("region pooling: the regions must be continuous rows of 5 32-bit floats");
  if (pooled_h <= 0 || pooled_w <= 0)
    throw std::invalid_argument(fmt::format("region pooling: pooled size {} x {} is not positive", pooled_h, pooled_w));
  const bool last = layout == feature_layout::nhwc;
  const int N = features.size[0];
  const int C = features.size[last ? 3 : 1], H = features.size[last ? 1 : 2], W = features.size[last ? 2 : 3];
  const int R = rois.rows;
  for (int r = 0; r < R; ++r) {
    const float b = rois.at<float>(r, 0);
    if (!(b >= 0 && b < N) || b != std::floor(b))
      throw std::invalid_argument(fmt::format("region pooling: region {} has batch index {}, the features hold {}", r, b, N));
  }
  const int shape[] = {R, C, pooled_h, pooled_w};
  out.create(4, shape, CV_32F);
  const float* in = features.ptr<float>();
  float* dst = out.ptr<float>();
  const int bins = pooled_h * pooled_w;
  const std::size_t per_region = static_cast<std::size_t>(C) * bins;

  // A map per channel: per bin, the maximum over its rows and columns.
  const auto pool_planes = [&](const cv::Range& range) {
    const std::size_t plane = static_cast<std::size_t>(H) * W;
    for (int r = range.start; r < range.end; ++r) {
      const region g = region_of(rois.ptr<float>(r), pooled_h, pooled_w, spatial_scale, H, W);
      for (int c = 0; c < C; ++c) {
        const float* map = in + (static_cast<std::size_t>(g.n) * C + c) * plane;
        float* o = dst + r * per_region + static_cast<std::size_t>(c) * bins;
        for (int ph = 0; ph < pooled_h; ++ph) {
          const int hs = g.hs[static_cast<std::size_t>(ph)], he = g.he[static_cast<std::size_t>(ph)];
          for (int pw = 0; pw < pooled_w; ++pw) {
            const int ws = g.ws[static_cast<std::size_t>(pw)], we = g.we[static_cast<std::size_t>(pw)];
            float m = 0;
            if (he > hs && we > ws) {
              m = -FLT_MAX;
              for (int y = hs; y < he; ++y)
                for (int x = ws; x < we; ++x) m = std::max(m, map[static_cast<std::size_t>(y) * W + x]);
            }
            o[ph * pooled_w + pw] = m;
          }
        }
      }
    }
  };

  // The channels of a cell side by side: per bin, the maxima of all
  // channels at once over its cells (in the same order as above), then
  // the bins x channels table turned into channels x bins.
  const auto pool_cells = [&](const cv::Range& range) {
    std::vector<float> table(per_region);
    for (int r = range.start; r < range.end; ++r) {
      const region g = region_of(rois.ptr<float>(r), pooled_h, pooled_w, spatial_scale, H, W);
      const float* image = in + static_cast<std::size_t>(g.n) * H * W * C;
      for (int ph = 0; ph < pooled_h; ++ph) {
        const int hs = g.hs[static_cast<std::size_t>(ph)], he = g.he[static_cast<std::size_t>(ph)];
        for (int pw = 0; pw < pooled_w; ++pw) {
          const int ws = g.ws[static_cast<std::size_t>(pw)], we = g.we[static_cast<std::size_t>(pw)];
          float* acc = table.data() + static_cast<std::size_t>(ph * pooled_w + pw) * C;
          const bool empty = he <= hs || we <= ws;
          std::fill(acc, acc + C, empty ? 0.f : -FLT_MAX);
          for (int y = hs; y < he; ++y)
            for (int x = ws; x < we; ++x)
              max_into(acc, image + (static_cast<std::size_t>(y) * W + x) * C, C);
        }
      }
      if (per_region == 0) continue;
      cv::Mat region_out(C, bins, CV_32F, dst + r * per_region);
      cv::transpose(cv::Mat(bins, C, CV_32F, table.data()), region_out);
    }
  };

  if (last) cv::parallel_for_(cv::Range(0, R), pool_cells);
  else cv::parallel_for_(cv::Range(0, R), pool_planes);
}

}  // namespace odp
