// Cost of the detection back end around the forward pass.
//
// For each network (ZF-sized and tiny, generated with random weights, and the
// sample model when models/sample/model.yaml exists) on a 600 x 800 image:
// the forward pass alone, and im_detect's own work split into preprocessing
// (scale, means, blob) and decoding (boxes back to the image, per-class
// deltas, clipping). The counter overhead_pct is (preprocessing + decoding)
// over the forward pass, in percent. (filter_result and the table
// operations are in postprocess_bench.)
//
//   build-net/bench/backend_bench            (or build/bin/backend_bench)
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <unistd.h>
#include <opencv2/imgproc.hpp>

#include "network/caffe_net.h"
#include "testkit/classic_net.h"
#include "network/im_detect.h"
#include <od_pred/yaml_model_config.h>

namespace {

namespace fs = std::filesystem;
using namespace odp;
using clock_type = std::chrono::steady_clock;

caffe::Net& network(const std::string& which) {
  static std::map<std::string, std::unique_ptr<caffe::Net>> nets;
  auto& slot = nets[which];
  if (slot) return *slot;
  if (which == "sample") {
    const auto cfg = yaml_model_config::from_file(std::string(OD_PRED_SOURCE_DIR) + "/models/sample/model.yaml");
    slot = std::make_unique<caffe::Net>(cfg.prototxt().value(), cfg.caffemodel().value(), caffe::TEST);
  } else {
    const fs::path dir = fs::temp_directory_path() / fmt::format("od_pred_bench_{}", ::getpid());
    fs::create_directories(dir);
    const classic_net_shape shape = which == "zf" ? zf_net_shape(21) : tiny_net_shape(3);
    const net_files f = write_classic_net(shape, classic_net_weights(shape), dir.string());
    slot = std::make_unique<caffe::Net>(f.prototxt, f.caffemodel, caffe::TEST);
    fs::remove_all(dir);
  }
  caffe::set_mode_cpu();
  return *slot;
}

image test_image(int w, int h) {
  image im(h, w, CV_8UC3);
  cv::RNG(5).fill(im, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(im, im, cv::Size(9, 9), 3);
  return im;
}

double seconds(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// One iteration: preprocessing, forward, decoding, timed apart.
void BM_im_detect_parts(benchmark::State& state, std::string which, int w, int h) {
  caffe::Net& net = network(which);
  const image im = test_image(w, h);
  double pre = 0, fwd = 0, dec = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    const double scale = image_scale(im.rows, im.cols);
    const cv::Mat blob = image_blob(im, scale);
    const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]),
                           static_cast<float>(scale)};
    const auto t1 = clock_type::now();
    const caffe::net_outputs out = net.forward(blob, info);
    const auto t2 = clock_type::now();
    cv::Mat boxes = out.rois.colRange(1, 5).clone();
    boxes /= scale;
    cv::Mat scores = out.cls_prob.clone();
    cv::Mat pred = bbox_transform_inv(boxes, out.bbox_pred);
    clip_boxes(pred, im.rows, im.cols);
    benchmark::DoNotOptimize(pred.data);
    benchmark::DoNotOptimize(scores.data);
    const auto t3 = clock_type::now();
    pre += seconds(t0, t1);
    fwd += seconds(t1, t2);
    dec += seconds(t2, t3);
    state.counters["regions"] = out.rois.rows;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pre_ms"] = 1e3 * pre / n;
  state.counters["forward_ms"] = 1e3 * fwd / n;
  state.counters["decode_ms"] = 1e3 * dec / n;
  state.counters["overhead_pct"] = 100.0 * (pre + dec) / fwd;
}

// The call itself, for the total.
void BM_im_detect(benchmark::State& state, std::string which, int w, int h) {
  caffe::Net& net = network(which);
  const image im = test_image(w, h);
  for (auto _ : state) {
    im_detect_result r = im_detect(net, im);
    benchmark::DoNotOptimize(r.boxes.data);
  }
}

void register_all() {
  std::vector<std::string> nets{"zf", "tiny"};
  if (fs::exists(std::string(OD_PRED_SOURCE_DIR) + "/models/sample/model.yaml")) nets.push_back("sample");
  for (const auto& n : nets) {
    const int iters = n == "zf" ? 5 : 50;
    benchmark::RegisterBenchmark(fmt::format("im_detect_parts/{}/800x600", n).c_str(), BM_im_detect_parts, n, 800, 600)
        ->Unit(benchmark::kMillisecond)->Iterations(iters);
    benchmark::RegisterBenchmark(fmt::format("im_detect_parts/{}/400x300", n).c_str(), BM_im_detect_parts, n, 400, 300)
        ->Unit(benchmark::kMillisecond)->Iterations(iters);
    benchmark::RegisterBenchmark(fmt::format("im_detect/{}/800x600", n).c_str(), BM_im_detect, n, 800, 600)
        ->Unit(benchmark::kMillisecond)->Iterations(iters);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
