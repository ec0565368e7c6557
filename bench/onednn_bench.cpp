// The oneDNN processor back end against OpenCV's, and the machine's peak.
//
//   onednn_bench peak
//       single-precision FMA peak: one thread, and one thread on every
//       usable processor (AVX-512 when the processor has it, else AVX2);
//       twelve independent FMA chains per thread, GFLOP/s = 2 x lanes x FMAs / s,
//       the best of three tries of each
//   onednn_bench nets [--nets sample,tiny,zf,vgg16] [--reps N]
//       per network, one 600 x 800 image (a sample image, scale 1), both back
//       ends in this process, alternated pass by pass; medians over N passes:
//         opencv ms    caffe::Net(opencv).forward: trunk, proposal step, heads
//                      on the real rows
//         onednn ms    the same on oneDNN
//         alone ms     the network alone (network_alone.h), per back end: the
//                      same forward with the proposal step giving the
//                      proposals the real network made for this input
//                      (recorded before the clock, checked to be the real
//                      step's rows): every layer but the proposal step
//         trunk        oneDNN's trunk: ms, GFLOP/s (2 x multiply-adds of its
//                      convolutions), share of the all-processor peak;
//                      OpenCV's pass of the network alone up to the proposal
//                      step (its layers before it, the constant step), on a
//                      copy of its own
//         heads        oneDNN's heads (region pooling to cls_prob and
//                      bbox_pred) on the recorded rows, GFLOP/s; OpenCV's
//                      network alone less its trunk
//       and the largest difference of the class probabilities (same rows).
//       With AVX512_BF16 a second table from the same passes: oneDNN in bf16
//       (--precision bf16) beside oneDNN in fp32, timed in the same
//       alternation: forward ms and speed-up, the trunk (ms, GFLOP/s, share
//       of the fp32 FMA peak), the heads on fp32's recorded proposals (ms,
//       GFLOP/s), and the largest difference of the class probabilities from
//       fp32's on those same rows.
//   onednn_bench int8 [--nets zf,vgg16] [--reps N]
//       per network, one 600 x 800 image (scene_01, scale 1), oneDNN in fp32,
//       bf16 (with AVX512_BF16) and int8 (with AVX512_VNNI) in this process,
//       alternated pass by pass; int8's ranges each blob's largest magnitude
//       over single-precision passes (forward_observed) on scene_01 to
//       scene_03; medians over N passes:
//         forward ms   caffe::Net::forward: trunk, proposal step, heads on
//                      the real rows (each precision its own proposals)
//         alone ms     the network less the proposal step: the trunk pass,
//                      then the heads on fp32's proposals of the image
//         trunk        ms, GOP/s (2 x multiply-adds of its convolutions),
//                      share of the VNNI peak (4 x the all-processor FMA
//                      peak, measured in this run before the passes)
//         heads        ms on fp32's proposals, GOP/s
//       int8's alone time over bf16's and over fp32's, and the largest
//       difference of int8's class probabilities from fp32's (same rows)
//   onednn_bench startup [--nets ...] [--reps N]
//       per network and back end, a child process per run (alternating):
//       seconds to construct the network and run one 600 x 800 pass, and the
//       process's peak resident memory (VmHWM)
//   onednn_bench pred_img [--reps N] [--splits_num N --splits_kernel K]
//       pred_img on the sample model over the sample images (default
//       options and the tiling given, --force_cpu 1), a detector per back
//       end, each with pred_img over its network alone measured as
//       pred_img_against_alone.h defines it (the process set up as the
//       command-line tool's; per image the pred_img call, then the network
//       alone on its tiles; medians over N rounds per image, summed), the
//       back ends alternated image by image; the largest per-image paired
//       ratio of oneDNN's; with AVX512_BF16 a third detector on oneDNN in
//       bf16 after the fp32 oneDNN one, its ms per image (median of the
//       round sums) and speed-up over oneDNN in fp32
//   onednn_bench child PROTOTXT CAFFEMODEL BACKEND   (used by startup)
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "fma_peak.h"
#include "heap_settings.h"
#include "network_alone.h"
#include "pred_img_against_alone.h"
#include "tile_inputs.h"
#include "openmp_settings.h"
#include <od_pred/od_pred.h>
#include <od_pred/yaml_model_config.h>
#include "common/stopwatch.h"
#include "network/caffe_net.h"
#include "network/int8_ranges.h"
#include "network/im_detect.h"
#include "network/onednn/dnnl_net.h"
#include "testkit/classic_net.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace odp;

int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

using bench::measure_peak;
using bench::peak_figures;

// ------------------------------------------------------------------- nets

struct net_paths {
  std::string name, prototxt, caffemodel;
};

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) out.push_back(item);
  return out;
}

net_paths net_files_of(const std::string& which, const fs::path& dir) {
  if (which == "sample") {
    const std::string m = std::string(OD_PRED_SOURCE_DIR) + "/models/sample/";
    return {which, m + "test.prototxt", m + "sample.caffemodel"};
  }
  const classic_net_shape shape = which == "tiny" ? tiny_net_shape(3)
                                  : which == "zf" ? zf_net_shape(21)
                                  : which == "vgg16" ? vgg16_net_shape()
                                                     : throw std::invalid_argument("unknown net " + which);
  fs::create_directories(dir);
  const fs::path proto = dir / (shape.name + ".prototxt");
  if (!fs::exists(proto)) write_classic_net(shape, classic_net_weights(shape), dir.string());
  return {which, proto.string(), (dir / (shape.name + ".caffemodel")).string()};
}

// The network input of a sample image scaled to 800 x 600 (scale 1).
cv::Mat test_blob(float info[3], const std::string& name = "scene_01.jpg") {
  image im = cv::imread(std::string(OD_PRED_SOURCE_DIR) + "/samples/images/" + name, cv::IMREAD_COLOR);
  if (im.empty()) throw std::runtime_error("samples/images/" + name + " cannot be read");
  cv::resize(im, im, cv::Size(800, 600), 0, 0, cv::INTER_AREA);
  const double scale = image_scale(im.rows, im.cols);
  cv::Mat blob = image_blob(im, scale);
  info[0] = static_cast<float>(blob.size[2]);
  info[1] = static_cast<float>(blob.size[3]);
  info[2] = static_cast<float>(scale);
  return blob;
}

struct options {
  std::vector<std::string> nets{"sample", "tiny", "zf", "vgg16"};
  int reps = 5;
  std::vector<std::string> detector_args;  // pred_img: --splits_num, --splits_kernel
};

options parse(const std::vector<std::string>& args, std::size_t from) {
  options o;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (args[i] == "--nets") o.nets = split_list(bench::next_argument(args, i));
    else if (args[i] == "--reps") o.reps = std::max(1, std::stoi(bench::next_argument(args, i)));
    else if (args[i] == "--splits_num" || args[i] == "--splits_kernel") {
      const std::string name = args[i];
      o.detector_args.insert(o.detector_args.end(), {name, bench::next_argument(args, i)});
    } else throw std::invalid_argument("unknown option " + args[i]);
  }
  return o;
}

fs::path work_dir() { return fs::temp_directory_path() / fmt::format("od_pred_onednn_bench_{}", ::getpid()); }

int run_nets(const options& o) {
  const peak_figures peak = measure_peak(usable_processors());
  fmt::print("FMA peak ({}, {} processors): {:.0f} GFLOP/s on one, {:.0f} GFLOP/s on all\n\n", peak.isa,
             peak.threads, peak.one, peak.all);
  fmt::print("| net | rows | opencv ms | onednn ms | speed-up | alone: opencv ms | alone: onednn ms | alone speed-up "
             "| trunk opencv ms | trunk onednn ms (GFLOP/s, % peak) | heads opencv ms | heads onednn ms (GFLOP/s) "
             "| max cls_prob diff (same rois) |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  const fs::path dir = work_dir();
  float info[3];
  const cv::Mat blob = test_blob(info);
  const int threads = cv::getNumThreads();
  const bool bf16 = onednn::processor_has_bf16();
  std::vector<std::string> bf16_rows;
  for (const std::string& which : o.nets) {
    const net_paths f = net_files_of(which, dir);
    caffe::set_mode_cpu();
    caffe::Net cv_net(f.prototxt, f.caffemodel, caffe::TEST, network_backend::opencv);
    caffe::Net dn_net(f.prototxt, f.caffemodel, caffe::TEST, network_backend::onednn);
    bench::network_alone cv_alone(f.prototxt, f.caffemodel, network_backend::opencv);
    bench::network_alone dn_alone(f.prototxt, f.caffemodel, network_backend::onednn);
    // OpenCV's trunk on a copy of its own: OpenCV sets a network up again
    // (blobs, layers) whenever the outputs asked for change.
    bench::network_alone cv_trunk_alone(f.prototxt, f.caffemodel, network_backend::opencv);
    onednn::dnnl_net& dn = *dn_alone.net().onednn_network();
    std::unique_ptr<caffe::Net> bf_net;
    if (bf16)
      bf_net = std::make_unique<caffe::Net>(f.prototxt, f.caffemodel, caffe::TEST, network_backend::onednn,
                                            network_precision::bf16);
    // What each back end's real network proposes for this input.
    const caffe::net_outputs want = cv_net.forward(blob, info), got = dn_net.forward(blob, info);
    const bench::recorded_proposals cv_rec = cv_alone.record(blob, info), dn_rec = dn_alone.record(blob, info);
    bench::check_same_proposals(cv_rec.rois(), want.rois, fmt::format("{} on OpenCV: the recorded proposals", which));
    bench::check_same_proposals(dn_rec.rois(), got.rois, fmt::format("{} on oneDNN: the recorded proposals", which));
    const cv::Mat dn_rois = dn_rec.rois();
    cv::dnn::Net& cv_trunk_net = cv_trunk_alone.net().dnn();
    const std::string rois_layer = cv_trunk_alone.net().output_layers()[0];
    std::vector<double> cv_whole, dn_whole, cv_net_alone, dn_net_alone, cv_trunk, dn_trunk, dn_heads, bf_whole,
        bf_trunk, bf_heads;
    double diff = 0, bf_diff = 0, bf_trunk_macs = 0, bf_head_macs = 0;
    double trunk_macs = 0, head_macs = 0;
    for (int r = 0; r <= o.reps; ++r) {  // pass 0 warms up
      stopwatch c1;
      cv_net.forward(blob, info);
      const double t_cv = c1.seconds();
      stopwatch c2;
      const caffe::net_outputs cv_out = cv_alone.forward(blob, info, cv_rec);
      const double t_cv_alone = c2.seconds();
      cv_trunk_alone.give(&cv_rec);
      stopwatch c3;
      cv_trunk_net.setInput(blob, "data");
      cv_trunk_net.setInput(cv::Mat(1, 3, CV_32F, info).clone(), "im_info");
      cv_trunk_net.forward(rois_layer);
      const double t_cv_trunk = c3.seconds();
      cv_trunk_alone.give(nullptr);
      stopwatch c4;
      dn_net.forward(blob, info);
      const double t_dn = c4.seconds();
      stopwatch c5;
      const caffe::net_outputs dn_out = dn_alone.forward(blob, info, dn_rec);
      const double t_dn_alone = c5.seconds();
      stopwatch c6;
      dn.run_trunk(blob, threads);
      const double t_trunk = c6.seconds();
      stopwatch c7;
      const onednn::detection_rows heads = dn.run_heads(dn_rois);
      const double t_heads = c7.seconds();
      double t_bf = 0, t_bf_trunk = 0, t_bf_heads = 0;
      if (bf_net) {
        const cv::Mat cls = heads.cls_prob.clone();
        onednn::dnnl_net& bf = *bf_net->onednn_network();
        stopwatch c8;
        bf_net->forward(blob, info);
        t_bf = c8.seconds();
        stopwatch c9;
        bf.run_trunk(blob, threads);
        t_bf_trunk = c9.seconds();
        stopwatch c10;
        const onednn::detection_rows same_rows = bf.run_heads(dn_rois);  // fp32's proposals
        t_bf_heads = c10.seconds();
        if (r > 0 && dn_rois.rows > 0) bf_diff = std::max(bf_diff, cv::norm(same_rows.cls_prob, cls, cv::NORM_INF));
        bf_trunk_macs = bf.trunk_macs();
        bf_head_macs = bf.head_macs();
      }
      bench::check_same_proposals(cv_out.rois, want.rois, which + " on OpenCV: the network alone's proposals");
      bench::check_same_proposals(dn_out.rois, got.rois, which + " on oneDNN: the network alone's proposals");
      if (r == 0) continue;
      bf_whole.push_back(t_bf);
      bf_trunk.push_back(t_bf_trunk);
      bf_heads.push_back(t_bf_heads);
      cv_whole.push_back(t_cv);
      cv_net_alone.push_back(t_cv_alone);
      cv_trunk.push_back(t_cv_trunk);
      dn_whole.push_back(t_dn);
      dn_net_alone.push_back(t_dn_alone);
      dn_trunk.push_back(t_trunk);
      dn_heads.push_back(t_heads);
      trunk_macs = dn.trunk_macs();
      head_macs = dn.head_macs();
      if (dn_out.rois.rows == cv_out.rois.rows && dn_out.rois.rows > 0 &&
          cv::norm(dn_out.rois, cv_out.rois, cv::NORM_INF) < 1e-2)
        diff = std::max(diff, cv::norm(dn_out.cls_prob, cv_out.cls_prob, cv::NORM_INF));
    }
    const double cvw = median(cv_whole), dnw = median(dn_whole);
    const double cv_alone_s = median(cv_net_alone), dn_alone_s = median(dn_net_alone);
    const double cvt = median(cv_trunk), cvh = cv_alone_s - cvt;
    const double dt = median(dn_trunk), dh = median(dn_heads);
    const double trunk_gflops = 2 * trunk_macs / dt / 1e9, head_gflops = dh > 0 ? 2 * head_macs / dh / 1e9 : 0;
    fmt::print("| {} | {} | {:.1f} | {:.1f} | {:.2f}x | {:.1f} | {:.1f} | {:.2f}x | {:.1f} | {:.1f} ({:.0f}, {:.0f}%) | {:.1f} | "
               "{:.1f} ({:.0f}) | {:.1e} |\n",
               which, got.rois.rows, 1e3 * cvw, 1e3 * dnw, cvw / dnw, 1e3 * cv_alone_s, 1e3 * dn_alone_s,
               cv_alone_s / dn_alone_s, 1e3 * cvt, 1e3 * dt, trunk_gflops, 100 * trunk_gflops / peak.all, 1e3 * cvh,
               1e3 * dh, head_gflops, diff);
    std::fflush(stdout);
    if (bf_net) {
      const double bw = median(bf_whole), bt = median(bf_trunk), bh = median(bf_heads);
      const double bt_gflops = 2 * bf_trunk_macs / bt / 1e9, bh_gflops = bh > 0 ? 2 * bf_head_macs / bh / 1e9 : 0;
      bf16_rows.push_back(fmt::format("| {} | {:.1f} | {:.1f} | {:.2f}x | {:.1f} | {:.1f} ({:.0f}, {:.0f}%) | {:.2f}x "
                                      "| {:.1f} | {:.1f} ({:.0f}) | {:.2f}x | {:.1e} |\n",
                                      which, 1e3 * dnw, 1e3 * bw, dnw / bw, 1e3 * dt, 1e3 * bt, bt_gflops,
                                      100 * bt_gflops / peak.all, dt / bt, 1e3 * dh, 1e3 * bh, bh_gflops,
                                      bh > 0 ? dh / bh : 0, bf_diff));
    }
  }
  if (bf16) {
    fmt::print("\noneDNN in bf16 against oneDNN in fp32 (the same passes; % peak: of the fp32 FMA peak above)\n\n"
               "| net | fp32 ms | bf16 ms | speed-up | trunk fp32 ms | trunk bf16 ms (GFLOP/s, % peak) | trunk "
               "speed-up | heads fp32 ms | heads bf16 ms (GFLOP/s) | heads speed-up | max cls_prob diff bf16 - "
               "fp32 (same rois) |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& row : bf16_rows) fmt::print("{}", row);
  } else {
    fmt::print("\nno AVX512_BF16 on this processor: no bf16 figures\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

// One precision's network in the int8 table, and its figures.
struct precision_run {
  std::string name;
  std::unique_ptr<caffe::Net> net;
  std::vector<double> forward, trunk, heads;
  double trunk_macs = 0, head_macs = 0, diff = 0;
};

int run_int8(options o) {
  if (o.nets == options{}.nets) o.nets = {"zf", "vgg16"};
  if (!onednn::processor_has_vnni()) {
    fmt::print("no AVX512_VNNI on this processor: no int8 figures\n");
    return 0;
  }
  const peak_figures peak = measure_peak(usable_processors());
  const double vnni_peak = 4 * peak.all;
  fmt::print("FMA peak ({}, {} processors): {:.0f} GFLOP/s on one, {:.0f} GFLOP/s on all; VNNI peak 4 x {:.0f} = "
             "{:.0f} GOP/s\n\n",
             peak.isa, peak.threads, peak.one, peak.all, peak.all, vnni_peak);
  const fs::path dir = work_dir();
  float info[3];
  const cv::Mat blob = test_blob(info);
  const int threads = cv::getNumThreads();
  std::vector<std::string> rows;
  for (const std::string& which : o.nets) {
    const net_paths f = net_files_of(which, dir);
    caffe::set_mode_cpu();
    std::vector<precision_run> runs;
    for (network_precision p : {network_precision::fp32, network_precision::bf16, network_precision::int8}) {
      if (p == network_precision::bf16 && !onednn::processor_has_bf16()) continue;
      precision_run run;
      run.name = network_precision_name(p);
      run.net = std::make_unique<caffe::Net>(f.prototxt, f.caffemodel, caffe::TEST, network_backend::onednn, p);
      runs.push_back(std::move(run));
    }
    caffe::Net& int8 = *runs.back().net;
    int8_ranges ranges;
    for (const char* name : {"scene_01.jpg", "scene_02.jpg", "scene_03.jpg"}) {
      float im_info[3];
      const cv::Mat in = test_blob(im_info, name);
      int8.forward_observed(in, im_info, [&](const std::string& b, const cv::Mat& values) {
        float& top = ranges.by_blob[b];
        top = std::max(top, static_cast<float>(cv::norm(values, cv::NORM_INF)));
      });
    }
    int8.use_int8(ranges);
    const cv::Mat rois = runs[0].net->forward(blob, info).rois.clone();
    for (int r = 0; r <= o.reps; ++r) {  // pass 0 warms up
      cv::Mat fp32_cls;
      for (precision_run& p : runs) {
        onednn::dnnl_net& dn = *p.net->onednn_network();
        stopwatch c1;
        p.net->forward(blob, info);
        const double t_forward = c1.seconds();
        stopwatch c2;
        dn.run_trunk(blob, threads);
        const double t_trunk = c2.seconds();
        stopwatch c3;
        const onednn::detection_rows heads = dn.run_heads(rois);
        const double t_heads = c3.seconds();
        if (fp32_cls.empty()) fp32_cls = heads.cls_prob.clone();
        else if (rois.rows > 0) p.diff = std::max(p.diff, cv::norm(heads.cls_prob, fp32_cls, cv::NORM_INF));
        if (r == 0) continue;
        p.forward.push_back(t_forward);
        p.trunk.push_back(t_trunk);
        p.heads.push_back(t_heads);
        p.trunk_macs = dn.trunk_macs();
        p.head_macs = dn.head_macs();
      }
    }
    const auto alone = [](const precision_run& p) { return median(p.trunk) + median(p.heads); };
    const precision_run& i8 = runs.back();
    const precision_run* bf = runs.size() == 3 ? &runs[1] : nullptr;
    for (const precision_run& p : runs) {
      const double t = median(p.trunk), h = median(p.heads);
      const double gops = 2 * p.trunk_macs / t / 1e9, head_gops = h > 0 ? 2 * p.head_macs / h / 1e9 : 0;
      rows.push_back(fmt::format(
          "| {} | {} | {} | {:.1f} | {:.1f} | {:.1f} ({:.0f}, {:.1f}%) | {:.1f} ({:.0f}) | {} | {} | {} |\n", which,
          rois.rows, p.name, 1e3 * median(p.forward), 1e3 * alone(p), 1e3 * t, gops, 100 * gops / vnni_peak, 1e3 * h,
          head_gops, &p == &i8 && bf ? fmt::format("{:.2f}", alone(i8) / alone(*bf)) : "",
          &p == &i8 ? fmt::format("{:.2f}", alone(i8) / alone(runs[0])) : "",
          &p == &runs[0] ? "" : fmt::format("{:.1e}", p.diff)));
    }
  }
  fmt::print("| net | rows | precision | forward ms | alone ms | trunk ms (GOP/s, % VNNI peak) | heads ms (GOP/s) "
             "| int8 / bf16 (alone) | int8 / fp32 (alone) | max cls_prob diff from fp32 (same rois) |\n"
             "|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& row : rows) fmt::print("{}", row);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

int run_child(const std::vector<std::string>& args) {
  if (args.size() != 4) throw std::invalid_argument("usage: onednn_bench child PROTOTXT CAFFEMODEL BACKEND");
  float info[3];
  const cv::Mat blob = test_blob(info);
  const stopwatch clock;
  caffe::set_mode_cpu();
  caffe::Net net(args[1], args[2], caffe::TEST, network_backend_named(args[3]));
  net.forward(blob, info);
  fmt::print("{} {}\n", clock.seconds(), bench::peak_rss_kb());
  return 0;
}

// Runs this program as a child; returns its standard output.
std::string child_output(const std::vector<std::string>& args) {
  fs::create_directories(work_dir());
  const fs::path out = work_dir() / "child.out";
  std::vector<std::string> full{"/proc/self/exe"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the child process");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the child process failed");
  std::ifstream in(out);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int run_startup(const options& o) {
  fmt::print("| net | opencv: start-up + one pass s | onednn: start-up + one pass s | opencv peak MB | onednn peak MB |\n"
             "|---|---|---|---|---|\n");
  const fs::path dir = work_dir();
  for (const std::string& which : o.nets) {
    const net_paths f = net_files_of(which, dir);
    std::map<std::string, std::vector<double>> secs, mb;
    for (int r = 0; r < o.reps; ++r)
      for (const char* backend : {"opencv", "onednn"}) {
        std::istringstream in(child_output({"child", f.prototxt, f.caffemodel, backend}));
        double s = 0, kb = 0;
        in >> s >> kb;
        secs[backend].push_back(s);
        mb[backend].push_back(kb / 1024);
      }
    fmt::print("| {} | {:.2f} | {:.2f} | {:.0f} | {:.0f} |\n", which, median(secs["opencv"]), median(secs["onednn"]),
               median(mb["opencv"]), median(mb["onednn"]));
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

// pred_img on the sample model, one detector per back end, and the network
// alone per back end, measured as every benchmark measures them
// (pred_img_against_alone.h), alternated image by image over every sample
// image.
int run_pred_img(const options& o) {
  host::keep_large_blocks_on_heap();  // as the command-line tool
  const std::string model = std::string(OD_PRED_SOURCE_DIR) + "/models/sample/model.yaml";
  auto config = std::make_shared<yaml_model_config>(yaml_model_config::from_file(model));
  std::vector<std::string> detector_args{"--force_cpu", "1"};
  detector_args.insert(detector_args.end(), o.detector_args.begin(), o.detector_args.end());
  const std::vector<std::string> dargs = with_network_files(detector_args, *config);
  od_pred with_opencv(config, dargs), with_onednn(config, dargs), with_bf16(config, dargs);
  with_opencv._backend = network_backend::opencv;
  with_onednn._backend = network_backend::onednn;
  with_bf16._backend = network_backend::onednn;
  with_bf16._precision = network_precision::bf16;
  const bool bf16 = onednn::processor_has_bf16();
  with_opencv.init_caffe();
  with_onednn.init_caffe();
  if (bf16) with_bf16.init_caffe();
  std::vector<image> images;
  for (const auto& e : fs::directory_iterator(std::string(OD_PRED_SOURCE_DIR) + "/samples/images")) {
    image im = cv::imread(e.path().string(), cv::IMREAD_COLOR);
    if (!im.empty()) images.push_back(im);
  }
  bench::pred_img_against_alone on_opencv(with_opencv, images), on_onednn(with_onednn, images);
  std::vector<double> bf_total;
  for (int r = 0; r <= o.reps; ++r) {
    double h = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
      on_opencv.measure(i);
      on_onednn.measure(i);
      if (bf16) {
        stopwatch c3;
        with_bf16.pred_img(images[i]);
        h += c3.seconds();
      }
    }
    if (r == 0) {  // warm-up round
      on_opencv.forget();
      on_onednn.forget();
      continue;
    }
    bf_total.push_back(h);
  }
  const bench::pred_img_alone_figures a = on_opencv.figures(), b = on_onednn.figures();
  fmt::print("| images | pred_img opencv ms/image | pred_img onednn ms/image | speed-up | network alone opencv ms/image "
             "| network alone onednn ms/image | opencv: pred_img / network alone | onednn: pred_img / network alone "
             "| onednn: largest per-image pred_img / network alone (paired) "
             "| pred_img onednn bf16 ms/image | bf16 speed-up over onednn fp32 |\n"
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  const double k = static_cast<double>(images.size());
  const double h_ms = 1e3 * median(bf_total) / k;
  const std::string bf16_cells = bf16 ? fmt::format("{:.1f} | {:.2f}x", h_ms, b.pred_img_ms / h_ms) : "no AVX512_BF16 | -";
  fmt::print("| {} | {:.1f} | {:.1f} | {:.2f}x | {:.1f} | {:.1f} | {:.2f} | {:.2f} | {:.2f} | {} |\n", images.size(),
             a.pred_img_ms, b.pred_img_ms, a.pred_img_ms / b.pred_img_ms, a.alone_ms, b.alone_ms, a.ratio, b.ratio,
             b.largest_image_ratio, bf16_cells);
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) throw std::invalid_argument("usage: onednn_bench peak|nets|int8|startup|pred_img [options]");
  if (args[0] == "peak") {
    const peak_figures p = measure_peak(usable_processors());
    fmt::print("FMA peak ({}, {} processors): {:.0f} GFLOP/s on one, {:.0f} GFLOP/s on all\n", p.isa, p.threads,
               p.one, p.all);
    return 0;
  }
  if (args[0] == "nets") return run_nets(parse(args, 1));
  if (args[0] == "startup") return run_startup(parse(args, 1));
  if (args[0] == "int8") return run_int8(parse(args, 1));
  if (args[0] == "pred_img") return run_pred_img(parse(args, 1));
  if (args[0] == "child") return run_child(args);
  throw std::invalid_argument("unknown mode " + args[0]);
}

}  // namespace

int main(int argc, char** argv) {
  odp::host::let_idle_openmp_threads_sleep(argv);  // as the command-line tool
  return odp::bench::run_main("onednn_bench", argc, argv, run);
}
