// The suppression of the proposal step and of the decoding (cpu_nms and
// nms_in_order), against a plain quadratic scan as the baseline.
//
// Rows: 6000 boxes, the pre-suppression count of the proposal step.
//   proposals: boxes around 60 objects (jittered centres and sides, as the
//     proposal step's candidates cluster around objects), suppressed at 0.7
//     and cut at 300 kept, as the proposal step does;
//   uniform: boxes spread uniformly over a 800 x 600 image, same threshold
//     and cut;
//   clusters_uncut: 300 clusters of 20 nearly equal boxes at 0.7 with no
//     cut, so that 300 rows survive the whole walk (the decoding's use).
// Each case checks once that both versions keep the same rows in the same
// order; the counter `kept` is the number of rows kept.
//
//   build/bin/nms_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "network/regions/cpu_nms.h"

namespace {

using namespace odp;

// The baseline: after keeping a row it scans every later row and marks
// those it overlaps by more than the threshold.
std::vector<int> quadratic_nms(const cv::Mat& dets, double thresh, int max_keep) {
  if (dets.empty()) return {};
  const int n = dets.rows;
  std::vector<float> x1(n), y1(n), x2(n), y2(n), area(n), score(n);
  for (int i = 0; i < n; ++i) {
    const float* r = dets.ptr<float>(i);
    x1[i] = r[0];
    y1[i] = r[1];
    x2[i] = r[2];
    y2[i] = r[3];
    score[i] = score_rank(r[4]);
    area[i] = (x2[i] - x1[i] + 1.0f) * (y2[i] - y1[i] + 1.0f);
  }
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return score[a] > score[b]; });
  std::vector<char> suppressed(n, 0);
  std::vector<int> keep;
  const float t = static_cast<float>(thresh);
  for (int oi = 0; oi < n; ++oi) {
    const int i = order[oi];
    if (suppressed[i]) continue;
    keep.push_back(i);
    if (max_keep > 0 && static_cast<int>(keep.size()) >= max_keep) break;
    const float ix1 = x1[i], iy1 = y1[i], ix2 = x2[i], iy2 = y2[i], iarea = area[i];
    for (int oj = oi + 1; oj < n; ++oj) {
      const int j = order[oj];
      if (suppressed[j]) continue;
      const float w = std::max(0.0f, std::min(ix2, x2[j]) - std::max(ix1, x1[j]) + 1.0f);
      const float h = std::max(0.0f, std::min(iy2, y2[j]) - std::max(iy1, y1[j]) + 1.0f);
      const float inter = w * h;
      const float ovr = inter / (iarea + area[j] - inter);
      if (ovr > t) suppressed[j] = 1;
    }
  }
  return keep;
}

struct nms_input {
  cv::Mat dets;
  double thresh;
  int max_keep;
};

void put(cv::Mat& m, int row, float cx, float cy, float w, float h, float score) {
  float* r = m.ptr<float>(row);
  r[0] = std::max(0.0f, cx - w / 2);
  r[1] = std::max(0.0f, cy - h / 2);
  r[2] = std::min(799.0f, cx + w / 2);
  r[3] = std::min(599.0f, cy + h / 2);
  r[4] = score;
}

nms_input make_input(const std::string& which) {
  const int n = 6000;
  cv::Mat m(n, 5, CV_32F);
  cv::RNG rng(17);
  if (which == "proposals") {
    std::vector<cv::Vec4f> objects;
    for (int k = 0; k < 60; ++k)
      objects.emplace_back(rng.uniform(50.0f, 750.0f), rng.uniform(50.0f, 550.0f),
                           rng.uniform(30.0f, 300.0f), rng.uniform(30.0f, 300.0f));
    for (int i = 0; i < n; ++i) {
      const cv::Vec4f& o = objects[static_cast<std::size_t>(i % 60)];
      put(m, i, o[0] + rng.uniform(-0.3f, 0.3f) * o[2], o[1] + rng.uniform(-0.3f, 0.3f) * o[3],
          o[2] * rng.uniform(0.5f, 1.6f), o[3] * rng.uniform(0.5f, 1.6f), rng.uniform(0.0f, 1.0f));
    }
    return {m, 0.7, 300};
  }
  if (which == "uniform") {
    for (int i = 0; i < n; ++i)
      put(m, i, rng.uniform(0.0f, 800.0f), rng.uniform(0.0f, 600.0f), rng.uniform(16.0f, 300.0f),
          rng.uniform(16.0f, 300.0f), rng.uniform(0.0f, 1.0f));
    return {m, 0.7, 300};
  }
  // clusters_uncut: cluster c at a grid point, its 20 boxes one pixel apart.
  for (int i = 0; i < n; ++i) {
    const int c = i % 300;
    put(m, i, 20.0f + 40.0f * static_cast<float>(c % 20), 20.0f + 40.0f * static_cast<float>(c / 20),
        30.0f + static_cast<float>(i / 300 % 3), 30.0f, rng.uniform(0.0f, 1.0f));
  }
  return {m, 0.7, 0};
}

const nms_input& input(const std::string& which) {
  static std::map<std::string, nms_input> made;
  auto it = made.find(which);
  if (it == made.end()) {
    it = made.emplace(which, make_input(which)).first;
    const nms_input& in = it->second;
    if (cpu_nms(in.dets, in.thresh, in.max_keep) != quadratic_nms(in.dets, in.thresh, in.max_keep))
      throw std::logic_error("cpu_nms and the quadratic scan disagree on " + which);
  }
  return it->second;
}

void BM_cpu_nms(benchmark::State& state, std::string which) {
  const nms_input& in = input(which);
  std::size_t kept = 0;
  for (auto _ : state) {
    std::vector<int> keep = cpu_nms(in.dets, in.thresh, in.max_keep);
    kept = keep.size();
    benchmark::DoNotOptimize(keep.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
}

void BM_quadratic_nms(benchmark::State& state, std::string which) {
  const nms_input& in = input(which);
  std::size_t kept = 0;
  for (auto _ : state) {
    std::vector<int> keep = quadratic_nms(in.dets, in.thresh, in.max_keep);
    kept = keep.size();
    benchmark::DoNotOptimize(keep.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* which : {"proposals", "uniform", "clusters_uncut"}) {
    benchmark::RegisterBenchmark((std::string("cpu_nms/") + which).c_str(), BM_cpu_nms, which)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("quadratic_nms/") + which).c_str(), BM_quadratic_nms, which)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
