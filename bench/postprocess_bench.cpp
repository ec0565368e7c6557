// Cost of the operations on detection tables, through the detector as the
// image pipeline calls them, with debug logging off.
//
// Tables hold 10, 100 or 1000 rows spread over four classes; the boxes lie
// on a grid and do not overlap, except that every tenth row overlaps the
// row before it (so the merge does some merging but is not measured at its
// cubic worst case). merge_same_class_dets/overlapping/100 instead puts
// every row of a class in one chain of overlapping boxes. cpu_nms runs on
// 300 and 6000 random rows and filter_result on 300 regions x K classes.
//
//   build-post/bin/postprocess_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <od_pred/od_pred.h>
#include "network/regions/cpu_nms.h"
#include "pipeline/filter_result.h"

namespace {

using namespace odp;

const std::vector<std::string> class_names{"circle", "square", "triangle", "cross"};

class bench_config : public model_config {
 public:
  class_index_map get_model_index() const override {
    class_index_map m;
    for (std::size_t i = 0; i < class_names.size(); ++i)
      m.set(class_names[i], static_cast<std::int64_t>(i + 1));
    return m;
  }
  class_color_map get_model_color() const override { return {}; }
  class_confidence_map get_model_confidence() const override {
    class_confidence_map m;
    for (const auto& n : class_names) m.set(n, 0.5);
    return m;
  }
};

// Both box filters switched on, and a renaming that stacks two classes.
class bench_detector : public od_pred {
 public:
  using od_pred::od_pred;
  double get_bbox_size_min_ratio() override { return 0.3; }
  double get_bbox_to_border_min() override { return 10; }
  class_rename_map get_rename_classes() override {
    return {{"square", "box"}, {"cross", "box"}};
  }
};

bench_detector& detector() {
  static bench_detector d(std::make_shared<bench_config>(),
                          std::vector<std::string>{"--bbox_out_margin", "5"});
  return d;
}

// `rows` rows over the four classes on a grid of 40-pixel cells holding
// boxes of 10 to 30 pixels; every tenth row overlaps the one before it, or
// with `chain` every row of a class overlaps the one before it.
det_dict table(int rows, bool chain = false) {
  det_dict t;
  cv::RNG rng(7);
  for (int r = 0; r < rows; ++r) {
    det_rows& cls = t[class_names[r % class_names.size()]];
    const int cell = r / static_cast<int>(class_names.size());
    float x1, y1;
    if (!cls.empty() && (chain || cell % 10 == 9)) {
      x1 = cls.back()[X1] + 8;
      y1 = cls.back()[Y1] + 4;
    } else {
      x1 = static_cast<float>(40 * (r % 40) + 12);
      y1 = static_cast<float>(40 * (r / 40) + 12);
    }
    const float w = static_cast<float>(rng.uniform(10, 30));
    const float h = static_cast<float>(rng.uniform(10, 30));
    cls.push_back({x1, y1, x1 + w, y1 + h, static_cast<float>(rng.uniform(0.1, 1.0))});
  }
  return t;
}

template <class Op>
void run_on_table(benchmark::State& state, Op op, bool chain = false) {
  const det_dict t = table(static_cast<int>(state.range(0)), chain);
  for (auto _ : state) {
    det_dict out = op(detector(), t);
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(total_rows(t));
}

void BM_filter_confidence(benchmark::State& s) {
  run_on_table(s, [](od_pred& d, const det_dict& t) { return d.filter_confidence(t); });
}
void BM_filter_bbox_size(benchmark::State& s) {
  run_on_table(s, [](od_pred& d, const det_dict& t) { return d.filter_bbox_size(t); });
}
void BM_filter_bbox_location(benchmark::State& s) {
  run_on_table(s, [](od_pred& d, const det_dict& t) { return d.filter_bbox_location(t, 1200, 1600); });
}
void BM_scale_results(benchmark::State& s) {
  run_on_table(s, [](od_pred& d, const det_dict& t) { return d.scale_results(t, 0.6, 0.6); });
}
void BM_add_bbox_out_margin(benchmark::State& s) {
  run_on_table(s, [](od_pred& d, const det_dict& t) { return d.add_bbox_out_margin(t, 1200, 1600); });
}
void BM_rename_results(benchmark::State& s) {
  run_on_table(s, [](od_pred& d, const det_dict& t) { return d.rename_results(t); });
}
void BM_merge_same_class_dets(benchmark::State& s) {
  run_on_table(s, [](od_pred& d, const det_dict& t) { return d.merge_same_class_dets(t); });
}
void BM_merge_same_class_dets_overlapping(benchmark::State& s) {
  run_on_table(s, [](od_pred& d, const det_dict& t) { return d.merge_same_class_dets(t); }, true);
}

void BM_cpu_nms(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  cv::Mat dets(n, 5, CV_32F);
  cv::RNG rng(11);
  for (int r = 0; r < n; ++r) {
    float* d = dets.ptr<float>(r);
    d[0] = rng.uniform(0.f, 700.f);
    d[1] = rng.uniform(0.f, 500.f);
    d[2] = d[0] + rng.uniform(10.f, 100.f);
    d[3] = d[1] + rng.uniform(10.f, 100.f);
    d[4] = rng.uniform(0.f, 1.f);
  }
  for (auto _ : state) {
    std::vector<int> keep = cpu_nms(dets, 0.3);
    benchmark::DoNotOptimize(keep);
  }
}

void BM_filter_result(benchmark::State& state) {
  const int regions = 300, classes = static_cast<int>(state.range(0));
  cv::Mat scores(regions, classes, CV_32F), boxes(regions, 4 * classes, CV_32F);
  cv::RNG rng(3);
  rng.fill(scores, cv::RNG::UNIFORM, 0.0, 1.0);
  for (int r = 0; r < regions; ++r)
    for (int k = 0; k < classes; ++k) {
      float* b = boxes.ptr<float>(r) + 4 * k;
      b[0] = rng.uniform(0.f, 700.f);
      b[1] = rng.uniform(0.f, 500.f);
      b[2] = b[0] + rng.uniform(10.f, 100.f);
      b[3] = b[1] + rng.uniform(10.f, 100.f);
    }
  std::vector<std::int64_t> idxes;
  for (int k = 1; k < classes; ++k) idxes.push_back(k);
  const class_name_lookup name = [](std::int64_t i) {
    return std::optional<std::string>(fmt::format("c{}", i));
  };
  for (auto _ : state) {
    det_dict t = filter_result(scores, boxes, idxes, name, 0.3, 0.1);
    benchmark::DoNotOptimize(t);
  }
}

}  // namespace

BENCHMARK(BM_filter_confidence)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_filter_bbox_size)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_filter_bbox_location)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scale_results)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_add_bbox_out_margin)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rename_results)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_merge_same_class_dets)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_merge_same_class_dets_overlapping)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cpu_nms)->Arg(300)->Arg(6000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_filter_result)->Arg(5)->Arg(21)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
