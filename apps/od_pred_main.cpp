// Command-line host: od_pred --model FILE.yaml [--log_level LEVEL]
//                            [--coco FILE.json] [--voc_compat] [--workers N|auto]
//                            [--resume] [detector options]
//
// The host options (--model, --log_level, --version, --coco, --voc_compat,
// --workers, --resume) are taken out first; everything else goes to the
// detector's own parser. The model file's network files fill --def and
// --net when those are not given. The detector then predicts the folder
// --img_dir into --pred_dir. Exit status: 0 done, 2 usage error, 1 any
// other error.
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
#include <od_pred/log.h>
#include <od_pred/od_pred.h>
#include <od_pred/version.h>
#include "batch/worker_count.h"
#include "detector/folder_run.h"
#include "detector/options.h"
#include "detector/startup.h"
#include <od_pred/yaml_model_config.h>

namespace {

constexpr const char* prog = "od_pred";

const char* host_usage =
    "usage: od_pred --model FILE.yaml [--log_level {debug,info,error}] [--coco FILE.json]\n"
    "               [--voc_compat] [--workers N|auto] [--resume] [detector options]\n";

const char* host_help =
    "host options:\n"
    "  --model FILE.yaml     model configuration: classes, indexes, colours,\n"
    "                        confidences and, optionally, the network files\n"
    "  --log_level LEVEL     debug, info (default) or error; logs go to standard error\n"
    "  --coco FILE.json      also write the run's detections as one COCO-format file\n"
    "                        (images, categories = the model's classes with id = class\n"
    "                        index, annotations with bbox [x, y, width, height] in input\n"
    "                        pixels, area, score); written when the run completes\n"
    "  --voc_compat          label files (--save_label) as a standard Pascal VOC dataset:\n"
    "                        a <filename> element in each annotation, and\n"
    "                        ImageSets/Main/default.txt and labelmap.txt in each\n"
    "                        dataset_* folder (for CVAT, Datumaro, torchvision); a\n"
    "                        switch without a value\n"
    "  --workers N|auto      predict with N detectors at once, each with its own network\n"
    "                        (default 1: one image after the other); auto picks N from\n"
    "                        the size of the weights file and the processors\n"
    "  --resume              continue an interrupted run into the same result folder:\n"
    "                        images with report lines and outputs are not predicted again\n"
    "  --version             print the program's version and exit\n";

struct host_options {
  std::optional<std::string> model;
  std::string log_level = "info";
  odp::export_options exports;
  std::string workers = "1";
  bool resume = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> rest;  // for the detector
};

struct host_usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Takes --model, --log_level, --coco and --workers (as "--name value" or
// "--name=value") and the switches --voc_compat, --resume and --version out
// of the argument list.
host_options split_host_options(const std::vector<std::string>& args) {
  host_options out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--voc_compat") {
      out.exports.voc_compat = true;
      continue;
    }
    if (a.rfind("--voc_compat=", 0) == 0)
      throw host_usage_error("argument --voc_compat: ignored explicit argument '" +
                             a.substr(std::string("--voc_compat=").size()) + "'");
    bool matched = false;
    if (a == "--resume") {
      out.resume = true;
      continue;
    }
    if (a.rfind("--resume=", 0) == 0)
      throw host_usage_error("argument --resume: ignored explicit argument");
    for (const char* name : {"--model", "--log_level", "--coco", "--workers"}) {
      std::string flag(name);
      std::optional<std::string> value;
      if (a == flag) {
        if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0)
          throw host_usage_error(fmt::format("argument {}: expected one argument", flag));
        value = args[++i];
      } else if (a.rfind(flag + "=", 0) == 0) {
        value = a.substr(flag.size() + 1);
      } else {
        continue;
      }
      if (flag == "--model")
        out.model = *value;
      else if (flag == "--coco" && value->empty())
        throw host_usage_error("argument --coco: expected a file name");
      else if (flag == "--coco")
        out.exports.coco_file = *value;
      else if (flag == "--workers")
        out.workers = *value;
      else
        out.log_level = *value;
      matched = true;
      break;
    }
    if (matched) continue;
    if (a == "-h" || a == "--help") out.help = true;
    if (a == "--version") {
      out.version = true;
      continue;
    }
    out.rest.push_back(a);
  }
  return out;
}

std::string timestamp() {
  using clock = std::chrono::system_clock;
  auto now = clock::now();
  std::time_t t = clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{},{:03d}", buf, static_cast<int>(ms));
}

void install_stderr_log(odp::log::level level) {
  odp::log::set_level(level);
  odp::log::set_sink([](odp::log::level l, std::string_view msg) {
    std::string name(odp::log::level_name(l));
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::fprintf(stderr, "%s %s %.*s\n", timestamp().c_str(), name.c_str(),
                 static_cast<int>(msg.size()), msg.data());
  });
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

// The worker count --workers auto picks for the detector's network.
int pick_workers(const odp::od_pred& detector) {
  const auto weights = detector._args.text("caffemodel");
  std::error_code ec;
  const std::uintmax_t bytes = weights ? std::filesystem::file_size(*weights, ec) : 0;
  const int cpus = odp::usable_cpus();
  const int n = odp::auto_workers(ec ? 0 : bytes, cpus);
  odp::log::info("--workers auto: {} worker{} (weights {:.1f} MB, {} processors)", n,
                 n == 1 ? "" : "s", static_cast<double>(ec ? 0 : bytes) / 1e6, cpus);
  return n;
}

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
    host = split_host_options(args);
  } catch (const host_usage_error& e) {
    return usage_failure(host_usage, e.what());
  }
  if (host.version) {
    std::cout << prog << " " << odp::version << "\n";
    return 0;
  }
  if (host.help) {
    std::cout << host_usage << "\n" << host_help << "\ndetector options:\n"
              << odp::help_text(prog);
    return 0;
  }

  odp::log::level level;
  try {
    level = odp::log::parse_level(host.log_level);
  } catch (const std::exception& e) {
    return usage_failure(host_usage, fmt::format("argument --log_level: {}", e.what()));
  }
  int workers = 1;
  try {
    workers = parse_workers(host.workers);
  } catch (const host_usage_error& e) {
    return usage_failure(host_usage, e.what());
  }
  if (!host.model) return usage_failure(host_usage, "the option --model FILE.yaml is required");
  // Option mistakes are usage errors whatever the state of the model file.
  odp::parse_options(host.rest, prog);
  install_stderr_log(level);

  auto config = std::make_shared<odp::yaml_model_config>(odp::yaml_model_config::from_file(*host.model));
  const std::vector<std::string> detector_args = odp::with_network_files(host.rest, *config);
  odp::od_pred detector(config, detector_args);
  detector._exports = host.exports;
  if (workers == 0) workers = pick_workers(detector);
  if (workers == 1 && !host.resume) {
    detector.pred_file();  // the plain run
    return 0;
  }
  // Each further worker has a detector, and so a network, of its own.
  std::vector<std::unique_ptr<odp::od_pred>> more;
  odp::folder_run_settings settings;
  settings.resume = host.resume;
  for (int i = 1; i < workers; ++i) {
    more.push_back(std::make_unique<odp::od_pred>(config, detector_args));
    more.back()->_exports = host.exports;
    settings.more_workers.push_back(more.back().get());
  }
  odp::run_folder(detector, settings);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
