// Command-line host: od_pred --model FILE.yaml [host options] [detector options]
//
// The host options (host_options.h: --model, --log_level, --coco,
// --coco_results, --coco_gt, --voc_compat, --html, --eval, --merge_tiles,
// --merge_metric, --whole_image_pass, --workers, --backend, --precision,
// --calibration, --calibration_images, --resume, --progress, --version) are taken out first; everything else goes
// to the detector's own parser. The model
// file's network files fill --def and --net when those are not given. The
// detector then predicts the folder --img_dir into --pred_dir. Exit status:
// 0 done, 2 usage error, 1 any other error.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <od_pred/export_options.h>
#include <od_pred/folder_run.h>
#include <od_pred/image_listing.h>
#include <od_pred/log.h>
#include <od_pred/od_pred.h>
#include <od_pred/host/run_stop.h>
#include <od_pred/options.h>
#include <od_pred/host/process_args.h>
#include <od_pred/version.h>
#include <od_pred/host/worker_count.h>
#include <od_pred/yaml_model_config.h>

#include "heap_settings.h"
#include "openmp_settings.h"
#include "host_options.h"
#include "progress_bar.h"
#include "terminal_text.h"
#include "tile_merge_detector.h"

namespace {

using odp::host::host_options;
using odp::host::host_usage_error;

constexpr const char* prog = "od_pred";

// Log lines go to standard error; with a progress bar, above it. On a
// terminal they are fitted to its width (asked at every line, as it may be
// resized), elsewhere written whole.
void install_stderr_log(odp::log::level level, odp::host::progress_bar* bar) {
  odp::log::set_level(level);
  odp::log::set_sink([bar](odp::log::level l, std::string_view msg) {
    const std::string line = odp::host::log_line(l, msg, odp::host::terminal_columns(2));
    if (bar)
      bar->write_line(line);
    else
      std::fprintf(stderr, "%s\n", line.c_str());
  });
}

// One info line naming the files of the image folder that the ".jpg" rule
// leaves out, so that "a.JPG" or "b.png" are not skipped without a word.
void tell_skipped_files(const odp::od_pred& detector) {
  const auto dir = detector._args.text("img_dir");
  if (!dir) return;
  std::vector<std::string> skipped;
  try {
    skipped = odp::list_skipped_names(*dir);
  } catch (const std::exception&) {
    return;  // the run itself names a folder that cannot be listed
  }
  if (skipped.empty()) return;
  constexpr std::size_t shown = 5;
  std::string names;
  for (std::size_t i = 0; i < skipped.size() && i < shown; ++i)
    names += (i ? ", " : "") + skipped[i];
  if (skipped.size() > shown) names += ", ...";
  odp::log::info("Skipping {} file{} not ending in .jpg: {}", skipped.size(),
                 skipped.size() == 1 ? "" : "s", names);
}

// The value of --workers: a whole number of at least 1, or 0 for auto.
int parse_workers(const std::string& v) {
  if (v == "auto") return 0;
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 1)
    throw host_usage_error(fmt::format(
        "argument --workers: invalid value '{}' (a whole number of at least 1, or auto)", v));
  return n;
}

// The worker count --workers auto picks for the detector's network, which
// it creates to measure (worker_count.h).
int pick_workers(odp::od_pred& detector) { return odp::auto_workers_for(detector, odp::usable_cpus()); }

int usage_failure(const std::string& usage, const std::string& message) {
  std::fputs(usage.c_str(), stderr);
  std::fprintf(stderr, "%s: error: %s\n", prog, message.c_str());
  return 2;
}

int run(const std::vector<std::string>& argv) {
  odp::set_process_args(argv);
  std::vector<std::string> args(argv.begin() + 1, argv.end());

  host_options host;
  try {
    host = odp::host::split_host_options(args);
  } catch (const host_usage_error& e) {
    return usage_failure(odp::host::host_usage(), e.what());
  }
  if (host.version) {
    std::cout << prog << " " << odp::version << "\n";
    return 0;
  }
  if (host.help) {
    std::cout << odp::host::host_usage() << "\n" << odp::host::host_help()
              << "\ndetector options:\n" << odp::help_text(prog);
    return 0;
  }

  odp::log::level level;
  try {
    level = odp::log::parse_level(host.log_level);
  } catch (const std::exception& e) {
    return usage_failure(odp::host::host_usage(),
                         fmt::format("argument --log_level: {}", e.what()));
  }
  int workers = 1;
  try {
    workers = parse_workers(host.workers);
  } catch (const host_usage_error& e) {
    return usage_failure(odp::host::host_usage(), e.what());
  }
  if (!host.model)
    return usage_failure(odp::host::host_usage(), "the option --model FILE.yaml is required");
  // Option mistakes are usage errors whatever the state of the model file.
  const odp::options_record parsed = odp::parse_options(host.rest, prog);
  // Never where standard error is not a terminal (a file, a pipe).
  const bool bar_on = host.progress && ::isatty(2);
  std::optional<odp::host::progress_bar> bar;
  if (bar_on) bar.emplace(stderr);
  install_stderr_log(level, bar ? &*bar : nullptr);
  for (const std::string& w : odp::switch_value_warnings(parsed)) odp::log::warning("{}", w);

  auto config = std::make_shared<odp::yaml_model_config>(odp::yaml_model_config::from_file(*host.model));
  const std::vector<std::string> detector_args = odp::with_network_files(host.rest, *config);
  // The plain detector, or with --merge_tiles the tool's own that fuses
  // boxes across tiles (and, with --whole_image_pass, the whole image's).
  const auto make_detector = [&]() -> std::unique_ptr<odp::od_pred> {
    if (host.merge_tiles) {
      auto d = std::make_unique<odp::host::tile_merge_detector>(
          config, detector_args, *host.merge_tiles, host.merge_metric);
      d->_whole_image_pass = host.whole_image_pass;
      return d;
    }
    return std::make_unique<odp::od_pred>(config, detector_args);
  };
  const std::unique_ptr<odp::od_pred> run_detector = make_detector();
  odp::od_pred& detector = *run_detector;
  host.exports.model_file = *host.model;
  detector._exports = host.exports;
  detector._backend = host.backend;
  detector._precision = host.precision;
  detector._calibration = host.calibration;
  detector._calibration_images = host.calibration_images;
  tell_skipped_files(detector);
  if (workers == 0) workers = pick_workers(detector);
  odp::folder_run_settings settings;
  if (bar) settings.progress = [&bar](std::size_t done, std::size_t total) { bar->update(done, total); };
  std::vector<std::unique_ptr<odp::od_pred>> more;
  if (workers > 1 || host.resume || bar) {
    // Each further worker has a detector, and so a network, of its own.
    settings.resume = host.resume;
    for (int i = 1; i < workers; ++i) {
      more.push_back(make_detector());
      more.back()->_exports = host.exports;
      more.back()->_backend = host.backend;
      more.back()->_precision = host.precision;
      // The run's detector makes a missing table first; these read it.
      more.back()->_calibration = host.calibration;
      more.back()->_calibration_images = host.calibration_images;
      settings.more_workers.push_back(more.back().get());
    }
  }
  // From here SIGTERM and SIGINT end the run after the images in hand,
  // with its reports written; a second signal ends the process at once.
  odp::install_run_stop_handlers();
  try {
    if (workers == 1 && !host.resume && !bar)
      detector.pred_file();  // the plain run
    else
      odp::run_folder(detector, settings);
  } catch (const odp::run_stopped& e) {
    if (bar) bar->clear();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s; --resume continues it\n", prog, e.what());
    return 128 + e.signal();
  }
  if (bar) bar->clear();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // oneDNN's idle threads sleep (bench/README.md: the oneDNN back end).
  odp::host::let_idle_openmp_threads_sleep(argv);
  // About 14% off a run of 80 sample images, peak memory within 2%
  // (bench/README.md).
  odp::host::keep_large_blocks_on_heap();
  std::vector<std::string> args(argv, argv + argc);
  try {
    return run(args);
  } catch (const odp::usage_error& e) {
    return usage_failure(e.usage(), e.what());
  } catch (const odp::help_requested& e) {
    std::cout << e.text();
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "error: unexpected failure\n");
    return 1;
  }
}
