#pragma once
// The command-line tool's own options (host options), taken out of the
// argument list before the rest goes to the detector's parser. One table
// gives each option's name, whether it takes a value, its help (for the
// options every host offers, the texts of <od_pred/host/host_option_texts.h>)
// and how it is applied.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <od_pred/export_options.h>
#include <od_pred/merge_tiles.h>
#include <od_pred/network_backend.h>
#include <od_pred/network_precision.h>

namespace odp::host {

struct host_options {
  std::optional<std::string> model;
  std::string log_level = "info";
  export_options exports;
  network_backend backend = network_backend::automatic;
  network_precision precision = network_precision::fp32;
  std::string calibration;  // --calibration FILE; empty: none
  int calibration_images = 100;  // --calibration_images N
  bool calibration_images_given = false;
  std::optional<double> merge_tiles;  // the least overlap of --merge_tiles
  tile_overlap merge_metric = tile_overlap::iou;  // --merge_metric
  bool merge_metric_given = false;
  bool whole_image_pass = false;  // --whole_image_pass
  std::string workers = "1";
  bool resume = false;
  bool progress = true;  // the progress bar, where standard error is a terminal
  bool help = false;
  bool version = false;
  std::vector<std::string> rest;  // for the detector, in their order
};

struct host_usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Takes the host options ("--name value", "--name=value", or a switch
// without a value) out of `args`; -h/--help sets `help` and also stays in
// `rest`. Throws host_usage_error naming the option for a missing or
// malformed value, for --merge_metric or --whole_image_pass without
// --merge_tiles (they only change how tiles are merged), for --precision
// int8 without --calibration (its ranges come from the table) and for
// --calibration or --calibration_images without --precision int8.
host_options split_host_options(const std::vector<std::string>& args);

// "usage: od_pred --model FILE.yaml ..." and the host options' help.
std::string host_usage();
std::string host_help();

}  // namespace odp::host
