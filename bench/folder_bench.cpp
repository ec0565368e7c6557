// Wall-clock time and peak resident memory of folder runs (pred_file).
//
//   folder_bench --model FILE.yaml --reps N --times OUT.csv
//                --img_dir DIR --pred_dir OUT [--html] [--save_img True ...]
//
// --html also writes the HTML report (thumbnails with each image, the pages
// at the end of each pass), as the tool's --html does.
//
// The detector is built as the command-line tool builds it (the model
// file's network files fill --def and --net; --force_cpu 1 is added when
// --force_cpu is not given) and its network is started before the clock
// runs, so each timed pass is pred_file over the folder and nothing else.
// Log lines are formatted at the info level, as the tool does, but only
// errors are printed (to standard error).
//
// --times gets one line per pass: rep images seconds vmhwm_kb, the last
// being the process's peak resident set (VmHWM of /proc/self/status) after
// that pass; a line with rep -1 holds the peak after the network start.
// Exit status 0 done, 1 error (one line on standard error).
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/os.h>

#include "bench_support.h"
#include <od_pred/image_listing.h>
#include <od_pred/log.h>
#include "common/stopwatch.h"
#include <od_pred/od_pred.h>
#include <od_pred/yaml_model_config.h>

namespace {

namespace fs = std::filesystem;
using namespace odp;

// Peak resident set size in kB, from /proc/self/status (0 when unknown).
long peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::istringstream in(line.substr(6));
    long kb = 0;
    in >> kb;
    return kb;
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  std::string model, times_file;
  int reps = 1;
  bool html = false;
  std::vector<std::string> dargs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--model") {
      model = bench::next_argument(args, i);
    } else if (a == "--times") {
      times_file = bench::next_argument(args, i);
    } else if (a == "--reps") {
      const std::string v = bench::next_argument(args, i);
      try {
        std::size_t used = 0;
        reps = std::stoi(v, &used);
        if (used != v.size()) throw std::invalid_argument(v);
      } catch (const std::exception&) {
        throw std::invalid_argument(fmt::format("option --reps: '{}' is not a whole number", v));
      }
      if (reps < 1) throw std::invalid_argument("option --reps must be at least 1");
    } else if (a == "--html") {
      html = true;  // the report, as the tool's --html writes it
    } else {
      dargs.push_back(a);
    }
  }
  if (model.empty()) throw std::invalid_argument("option --model FILE.yaml is required");
  if (times_file.empty()) throw std::invalid_argument("option --times OUT.csv is required");

  log::set_level(log::level::info);
  log::set_sink([](log::level l, std::string_view msg) {
    if (l == log::level::error)
      std::fprintf(stderr, "folder_bench: %.*s\n", static_cast<int>(msg.size()), msg.data());
  });

  auto config = std::make_shared<yaml_model_config>(yaml_model_config::from_file(model));
  // The processor unless the arguments say otherwise: a later --force_cpu wins.
  dargs.insert(dargs.begin(), {"--force_cpu", "1"});
  dargs = with_network_files(std::move(dargs), *config);
  od_pred detector(config, dargs);
  detector._exports.html = html;
  const auto img_dir = detector._args.text("img_dir");
  if (!img_dir) throw std::invalid_argument("option --img_dir DIR is required");
  if (!detector._args.text("pred_dir")) throw std::invalid_argument("option --pred_dir DIR is required");
  const std::size_t images = list_jpg_names(*img_dir).size();
  detector.init_caffe();

  fmt::ostream times = bench::open_output(times_file);
  times.print("rep images seconds vmhwm_kb\n");
  times.print("-1 0 0 {}\n", peak_rss_kb());
  for (int rep = 0; rep < reps; ++rep) {
    const stopwatch clock;
    detector.pred_file();
    const double seconds = clock.seconds();
    times.print("{} {} {:.6f} {}\n", rep, images, seconds, peak_rss_kb());
  }
  times.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return odp::bench::run_main("folder_bench", argc, argv, run); }
