// What the HTML report adds to a folder run with --save_img True.
//
//   html_report_bench --model FILE.yaml --img_dir DIR [--reps N]
//
// The detector is built as the command-line tool builds it (the model
// file's network files fill --def and --net, --force_cpu 1, --save_img
// True, a temporary --pred_dir) and its network is started and one pass run
// before any clock runs. Per repetition it times, one after the other:
//   run     pred_file over the folder (read, predict, result images, reports)
//   report  for each result image that pass wrote, already decoded before the
//           clock starts (the save step holds the drawn image in memory):
//           thumbnail_of, save_thumbnail and html_report_writer::add; then
//           finish (every page). Decoding the result images is not timed.
// It prints the medians in milliseconds per pass, report / run (the run's
// time does not contain the report's work) and the report's parts: making
// the thumbnails, encoding and writing them, add, finish. Exit status 0 done, 1 error.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "run/reports/reports.h"
#include "bench_support.h"
#include "common/stopwatch.h"
#include "outputs/html/html_report.h"
#include "outputs/html/thumbnail.h"
#include <od_pred/log.h>
#include <od_pred/od_pred.h>
#include <od_pred/yaml_model_config.h>

namespace {

namespace fs = std::filesystem;
using namespace odp;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct drawn {
  std::string name;  // as listed
  std::string result_image;
  std::string word;
  image pixels;
};

int run(const std::vector<std::string>& args) {
  std::string model, img_dir;
  int reps = 5;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--model") model = bench::next_argument(args, i);
    else if (args[i] == "--img_dir") img_dir = bench::next_argument(args, i);
    else if (args[i] == "--reps") reps = std::max(1, std::stoi(bench::next_argument(args, i)));
    else throw std::invalid_argument(fmt::format("unknown option '{}'", args[i]));
  }
  if (model.empty() || img_dir.empty())
    throw std::invalid_argument("options --model FILE.yaml and --img_dir DIR are required");

  const fs::path out = fs::temp_directory_path() / fmt::format("od_pred_html_bench_{}", ::getpid());
  fs::remove_all(out);
  auto config = std::make_shared<yaml_model_config>(yaml_model_config::from_file(model));
  od_pred detector(config, with_network_files({"--force_cpu", "1", "--save_img", "True", "--img_dir",
                                               img_dir, "--pred_dir", out.string()},
                                              *config));
  detector.init_caffe();
  detector.pred_file();  // untimed: first passes reshape the network
  const fs::path save_dir = detector._save_dir;

  std::vector<html_class> classes;
  for (const auto& name : sorted_class_names(detector._model_index)) {
    const auto c = detector._model_color.find(name);
    classes.push_back({name, detector._model_index.at(name),
                       c == detector._model_color.end() ? bgr_color{255, 0, 0} : c->second});
  }

  std::vector<double> run_ms, report_ms, make_ms, write_ms, add_ms, pages_ms;
  std::size_t images = 0;
  for (int rep = 0; rep < reps; ++rep) {
    const stopwatch run_clock;
    detector.pred_file();
    run_ms.push_back(run_clock.seconds() * 1e3);

    std::vector<drawn> results;
    for (const auto& e : fs::directory_iterator(save_dir / "images_pred")) {
      const std::string file = e.path().filename().string();
      const std::size_t cut = file.find('_');
      results.push_back({file.substr(cut + 1), "images_pred/" + file, file.substr(0, cut),
                         cv::imread(e.path().string())});
    }
    images = results.size();
    double make = 0, write = 0, items = 0;
    const stopwatch report_clock;
    html_report_writer report(save_dir, classes);
    for (const drawn& d : results) {
      html_entry entry;
      entry.name = d.name;
      entry.result_text = d.word;
      entry.counts.assign(classes.size(), 0);
      entry.result_image = d.result_image;
      const stopwatch make_clock;
      const image thumb = thumbnail_of(d.pixels);
      make += make_clock.seconds();
      const stopwatch write_clock;
      entry.thumbnail = save_thumbnail(save_dir, d.name, thumb);
      write += write_clock.seconds();
      const stopwatch add_clock;
      report.add(entry);
      items += add_clock.seconds();
    }
    const stopwatch pages_clock;
    report.finish({});
    const double pages = pages_clock.seconds();
    report_ms.push_back(report_clock.seconds() * 1e3);
    make_ms.push_back(make * 1e3);
    write_ms.push_back(write * 1e3);
    add_ms.push_back(items * 1e3);
    pages_ms.push_back(pages * 1e3);
  }
  fs::remove_all(out);

  const double run_med = median(run_ms), report_med = median(report_ms);
  fmt::print(
      "| images | run ms/pass | report ms/pass | report / run | thumbnail_of | save_thumbnail | add | finish |\n"
      "|---|---|---|---|---|---|---|---|\n");
  fmt::print("| {} | {:.1f} | {:.2f} | {:.2f} % | {:.2f} | {:.2f} | {:.2f} | {:.2f} |\n", images, run_med,
             report_med, 100.0 * report_med / run_med, median(make_ms), median(write_ms),
             median(add_ms), median(pages_ms));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return odp::bench::run_main("html_report_bench", argc, argv, run); }
