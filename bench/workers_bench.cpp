// Images per second of parallel folder runs (--workers) against the
// sequential run, outputs as the options say (the benchmark runs them off).
//
//   workers_bench --model FILE.yaml --img_dir DIR --pred_dir OUT
//                 [--workers 1,2,4,auto] [--reps N] [--backend auto|onednn|opencv]
//                 [detector options]
//
// Every detector is built as the command-line tool builds it (the model
// file's network files, --force_cpu 1 unless given) and started before any
// clock runs, so each timed pass is one folder run and nothing else:
// "--workers 1" is pred_file, the others the worker pool with that many
// detectors. The counts are run in turn, repetition by repetition, so a
// change of machine load falls on all of them. Prints one Markdown row per
// count: processors usable, workers, median seconds per pass, images/s,
// the speed-up over --workers 1 and the efficiency (speed-up / workers).
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "openmp_settings.h"
#include <od_pred/image_listing.h>
#include <od_pred/worker_count.h>
#include "common/stopwatch.h"
#include <od_pred/folder_run.h>
#include <od_pred/log.h>
#include <od_pred/od_pred.h>
#include <od_pred/yaml_model_config.h>

namespace {

using namespace odp;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int run(const std::vector<std::string>& args) {
  std::string model, counts = "1,2,4,auto";
  int reps = 3;
  network_backend backend = network_backend::automatic;
  std::vector<std::string> dargs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--model") model = bench::next_argument(args, i);
    else if (a == "--workers") counts = bench::next_argument(args, i);
    else if (a == "--reps") reps = std::max(1, std::stoi(bench::next_argument(args, i)));
    else if (a == "--backend") backend = network_backend_named(bench::next_argument(args, i));
    else dargs.push_back(a);
  }
  if (model.empty()) throw std::invalid_argument("option --model FILE.yaml is required");

  log::set_level(log::level::error);
  log::set_sink([](log::level, std::string_view msg) {
    std::fprintf(stderr, "workers_bench: %.*s\n", static_cast<int>(msg.size()), msg.data());
  });
  auto config = std::make_shared<yaml_model_config>(yaml_model_config::from_file(model));
  dargs.insert(dargs.begin(), {"--force_cpu", "1"});
  dargs = with_network_files(std::move(dargs), *config);

  const int cpus = usable_cpus();
  std::vector<std::pair<std::string, int>> configs;  // label, workers
  std::stringstream list(counts);
  for (std::string c; std::getline(list, c, ',');) {
    if (c == "auto") {
      od_pred probe(config, dargs);
      const auto bytes = std::filesystem::file_size(probe._args.text("caffemodel").value());
      configs.emplace_back(fmt::format("auto ({})", auto_workers(bytes, cpus)),
                           auto_workers(bytes, cpus));
    } else {
      configs.emplace_back(c, std::stoi(c));
    }
  }
  int most = 1;
  for (const auto& c : configs) most = std::max(most, c.second);
  std::vector<std::unique_ptr<od_pred>> detectors;
  for (int i = 0; i < most; ++i) {
    detectors.push_back(std::make_unique<od_pred>(config, dargs));
    detectors.back()->_backend = backend;
    detectors.back()->init_caffe();
  }
  const auto img_dir = detectors[0]->_args.text("img_dir");
  if (!img_dir) throw std::invalid_argument("option --img_dir DIR is required");
  const std::size_t images = list_jpg_names(*img_dir).size();

  auto pass = [&](int workers) {
    folder_run_settings s;
    for (int i = 1; i < workers; ++i) s.more_workers.push_back(detectors[i].get());
    const stopwatch clock;
    if (workers == 1) detectors[0]->pred_file();
    else run_folder(*detectors[0], s);
    return clock.seconds();
  };
  for (const auto& c : configs) pass(c.second);  // untimed warm-up of every count
  std::vector<std::vector<double>> seconds(configs.size());
  for (int r = 0; r < reps; ++r)
    for (std::size_t k = 0; k < configs.size(); ++k) seconds[k].push_back(pass(configs[k].second));

  double base = 0;
  for (std::size_t k = 0; k < configs.size(); ++k)
    if (configs[k].second == 1 && configs[k].first == "1") base = images / median(seconds[k]);
  std::printf("| CPUs | --workers | images | s per pass (median of %d) | images/s | speed-up | efficiency |\n", reps);
  std::printf("|---:|---|---:|---:|---:|---:|---:|\n");
  for (std::size_t k = 0; k < configs.size(); ++k) {
    const double s = median(seconds[k]);
    const double ips = images / s;
    const double up = base > 0 ? ips / base : 0;
    std::printf("| %d | %s | %zu | %.3f | %.1f | %.2f | %.2f |\n", cpus, configs[k].first.c_str(),
                images, s, ips, up, up / configs[k].second);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  odp::host::let_idle_openmp_threads_sleep(argv);  // as the command-line tool
  return odp::bench::run_main("workers_bench", argc, argv, run);
}
