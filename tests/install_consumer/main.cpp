// Predicts one image with an installed od_pred and prints the library's
// version, then "CLASS COUNT" for every class of the result.
// Usage: app MODEL.yaml IMAGE.jpg
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include <od_pred/od_pred.h>
#include <od_pred/version.h>
#include <od_pred/yaml_model_config.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: app MODEL.yaml IMAGE.jpg\n");
    return 2;
  }
  try {
    auto config = std::make_shared<odp::yaml_model_config>(
        odp::yaml_model_config::from_file(argv[1]));
    odp::od_pred detector(config,
                          odp::with_network_files({"--force_cpu", "1"}, *config));
    odp::pred_result r = detector.pred_img(cv::imread(argv[2]));
    if (!r.dets) {
      std::fprintf(stderr, "app: %s could not be predicted\n", argv[2]);
      return 1;
    }
    std::printf("version %s\n", odp::version);
    for (const auto& [name, rows] : *r.dets) std::printf("%s %zu\n", name.c_str(), rows.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "app: %s\n", e.what());
    return 1;
  }
  return 0;
}
