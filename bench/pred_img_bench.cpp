// pred_img on the sample model from C++: the median time per image over
// repeated rounds, for comparing with the same calls made from Python
// (bench/python_overhead.py).
//
//   pred_img_bench [ROUNDS] [IMAGE ...]   (default: 7 rounds, every sample image)
//
// Prints one line per image, "name median_ms", then "total median_sum_ms".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include <od_pred/od_pred.h>
#include <od_pred/yaml_model_config.h>

#include "bench_support.h"

namespace {

// Takes its own copy, so sorting leaves the caller's samples in order. An even count averages the
// two middle values: 9, 5, 7, 6 sorts to 5, 6, 7, 9 and gives 6.5. The list must not be empty,
// which run ensures by requiring at least one round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int run(const std::vector<std::string>& args) {
  const std::string source = OD_PRED_SOURCE_DIR;
  // atoi yields 0 for text that doesn't start with a number, so an image path given first is
  // rejected by the check below.
  int rounds = !args.empty() ? std::atoi(args[0].c_str()) : 7;
  if (rounds < 1) {
    std::fprintf(stderr, "rounds must be a positive whole number, got '%s'\n", args[0].c_str());
    return 2;
  }
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < args.size(); ++i) paths.push_back(args[i]);
  if (paths.empty()) {
    // Directory iteration order is unspecified; the sort keeps output lines comparable between
    // runs. Paths given as arguments keep their order.
    for (const auto& e : std::filesystem::directory_iterator(source + "/samples/images"))
      if (e.path().extension() == ".jpg") paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());
  }

  auto cfg = std::make_shared<odp::yaml_model_config>(
      odp::yaml_model_config::from_file(source + "/models/sample/model.yaml"));
  odp::od_pred detector(cfg, std::vector<std::string>{"--force_cpu", "1", "--def",
                                                      *cfg->prototxt(), "--net",
                                                      *cfg->caffemodel()});
  // Decoding everything up front keeps file reading out of the timings. Index i means the same
  // image in paths, images and times.
  std::vector<odp::image> images;
  for (const auto& p : paths) {
    odp::image im = cv::imread(p, cv::IMREAD_UNCHANGED);
    if (im.empty()) {
      std::fprintf(stderr, "cannot read image %s\n", p.c_str());
      return 1;
    }
    images.push_back(im);
  }

  for (const auto& im : images) detector.pred_img(im);  // warm-up: network made, caches filled
  std::vector<std::vector<double>> times(images.size());
  // Going through all images in each round spreads one image's samples over the run, so a brief
  // slowdown doesn't hit them all.
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < images.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      const odp::pred_result res = detector.pred_img(images[i]);
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      // Stopping here means every image that reaches median has exactly `rounds` samples.
      if (!res.dets) {
        std::fprintf(stderr, "pred_img failed on %s\n", paths[i].c_str());
        return 1;
      }
      times[i].push_back(took.count());
    }
  }
  double total = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The total adds up per-image medians; it is not the median of whole rounds.
    const double m = median(times[i]);
    total += m;
    std::printf("%s %.3f\n", std::filesystem::path(paths[i]).filename().c_str(), m);
  }
  std::printf("total %.3f\n", total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return odp::bench::run_main("pred_img_bench", argc, argv, run); }
