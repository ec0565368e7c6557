// Predicts a folder with an installed od_pred through the public folder-run
// API: one detector per worker (as the command-line tool's --workers), the
// progress callback and a hook of a derived detector. Prints the progress
// calls seen ("progress DONE/NUM", the last one) and the released records
// ("released N").
// Usage: folder_app MODEL.yaml IMG_DIR PRED_DIR WORKERS
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <od_pred/folder_run.h>
#include <od_pred/od_pred.h>
#include <od_pred/yaml_model_config.h>

namespace {

// A derived detector: its summary hook is what the run calls.
class summing_detector : public odp::od_pred {
 public:
  using odp::od_pred::od_pred;
  std::vector<std::string> get_summary_text_lines() override { return {"consumer summary line"}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: folder_app MODEL.yaml IMG_DIR PRED_DIR WORKERS\n");
    return 2;
  }
  try {
    auto config = std::make_shared<odp::yaml_model_config>(
        odp::yaml_model_config::from_file(argv[1]));
    const std::vector<std::string> args = odp::with_network_files(
        {"--force_cpu", "1", "--img_dir", argv[2], "--pred_dir", argv[3], "--save_img", "True"},
        *config);
    const int workers = std::atoi(argv[4]);
    summing_detector detector(config, args);
    std::vector<std::unique_ptr<summing_detector>> more;
    odp::folder_run_settings settings;
    for (int i = 1; i < workers; ++i) {
      more.push_back(std::make_unique<summing_detector>(config, args));
      settings.more_workers.push_back(more.back().get());
    }
    std::size_t calls = 0, last_done = 0, last_num = 0;
    settings.progress = [&](std::size_t done, std::size_t num) {
      ++calls;
      last_done = done;
      last_num = num;
    };
    odp::run_folder(detector, settings);
    std::printf("progress %zu/%zu\nreleased %zu\n", last_done, last_num, calls);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "folder_app: %s\n", e.what());
    return 1;
  }
  return 0;
}
