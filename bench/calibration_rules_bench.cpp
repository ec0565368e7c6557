// Calibration tables of the sample model (or any model) by several range
// rules from one set of calibration passes, for bench/int8_accuracy.py,
// which predicts with each and compares their mAP with fp32's.
//
//   calibration_rules_bench --model FILE.yaml --out DIR [--images N]
//       [--whole_image_pass] [detector options: --img_dir, tiling, ...]
//
// Writes DIR/<rule>.yaml for the rules max, percentile 99.9, 99.99 and
// 99.999, and entropy: each the table od_pred --calibration would write
// with that rule (the same images, tiles, fingerprints and options), so
// that od_pred reads it as its own.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <od_pred/log.h>
#include <od_pred/od_pred.h>
#include <od_pred/yaml_model_config.h>

#include "detector/network_calibration.h"
#include "openmp_settings.h"
#include "network/caffe_net.h"
#include "network/calibration/table_file.h"

namespace fs = std::filesystem;
using namespace odp::calibration;

int main(int argc, char** argv) try {
  odp::host::let_idle_openmp_threads_sleep(argv);  // as od_pred does
  std::string model, out;
  int images = 100;
  bool whole_image_pass = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--model" && i + 1 < argc) model = argv[++i];
    else if (a == "--out" && i + 1 < argc) out = argv[++i];
    else if (a == "--images" && i + 1 < argc) images = std::stoi(argv[++i]);
    else if (a == "--whole_image_pass") whole_image_pass = true;
    else rest.push_back(a);
  }
  if (model.empty() || out.empty()) {
    std::fprintf(stderr, "usage: calibration_rules_bench --model FILE.yaml --out DIR [--images N] "
                         "[--whole_image_pass] [detector options]\n");
    return 2;
  }
  auto config = std::make_shared<odp::yaml_model_config>(odp::yaml_model_config::from_file(model));
  odp::od_pred detector(config, odp::with_network_files(rest, *config));
  detector._whole_image_pass = whole_image_pass;
  detector._calibration_images = images;
  odp::caffe::set_mode_cpu();
  odp::caffe::Net net(detector._args.text("prototxt").value_or(""),
                      detector._args.text("caffemodel").value_or(""), odp::caffe::TEST,
                      odp::network_backend::onednn, odp::network_precision::int8);
  const odp::int8_network observed = odp::int8_network_of(net);
  const table_expectation expected = odp::table_expectation_of(detector);
  const odp::blob_statistics seen = odp::observe_images(detector, observed);
  fs::create_directories(out);
  const range_rule rules[] = {{rule_kind::maximum, 0},
                              {rule_kind::percentile, 99.9},
                              {rule_kind::percentile, 99.99},
                              {rule_kind::percentile, 99.999},
                              {rule_kind::entropy, 0}};
  for (const range_rule& rule : rules) {
    const calibration_table table = odp::table_of(seen, observed.inputs(), expected, rule);
    std::string name = rule_text(rule);
    for (char& c : name)
      if (c == ' ') c = '_';
    write_calibration_table(fs::path(out) / (name + ".yaml"), table);
    std::printf("%s:", rule_text(rule).c_str());
    for (const auto& [blob, range] : table.ranges) std::printf(" %s=%g", blob.c_str(), range);
    std::printf("\n");
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "error: %s\n", e.what());
  return 1;
}
