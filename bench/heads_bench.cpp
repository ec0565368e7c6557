// The region heads on the real proposals, on the oneDNN back end and on
// OpenCV's, against OpenCV's whole pass on the padded rows, for a
// ResNet-50-style head (three res5 bottleneck blocks of 512 / 2048 channels
// with BatchNorm and Scale, on 14 x 14 ROIPooling of a 1024-channel
// stride-16 trunk; random weights) on one 600 x 800 input.
//
// Three definitions share the weights and differ only in the proposal
// step's settings, so that the same input gives 0 proposals (min_size
// above the image), 30 (pre_nms_topn 30) or 300 (pre_nms_topn 6000), the
// suppression off so that the counts are exact. For each, side by side in
// one run, every repetition running each variant's four in turn, the
// median wall time of:
//   onednn  caffe::Net::forward on the oneDNN back end: the trunk, the
//           proposal step, the heads on the real rows (in chunks padded to
//           a few row counts)
//   opencv  caffe::Net::forward on OpenCV's back end: the trunk, then the
//           heads on the real rows
//   whole   cv::dnn on the unsplit definition: every layer, the heads on all
//           300 padded rows
//   trunk   the OpenCV network's trunk alone, up to the proposal step
// and the oneDNN network's first pass after its start (the primitives of
// the row counts that pass needs made in it). Prints a Markdown section. Runs
// with OMP_WAIT_POLICY=PASSIVE unless the environment sets it, as the
// command-line tool does.
//
//   build/bin/heads_bench [--reps N] [--width W]   (W divides every channel count)
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
#include <unistd.h>

#include "bench_support.h"
#include "network/caffe_net.h"
#include "network/regions/proposal_layer.h"
#include "openmp_settings.h"
#include "testkit/classic_net.h"

namespace {

namespace fs = std::filesystem;
using namespace odp;
using clock_type = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double ms(F&& f) {
  const auto t0 = clock_type::now();
  f();
  return 1e3 * std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct variant {
  int proposals;
  std::string proposal_param;
};

int run(const std::vector<std::string>& args) {
  int reps = 3, width = 1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--reps") reps = std::stoi(bench::next_argument(args, i));
    else if (args[i] == "--width") width = std::stoi(bench::next_argument(args, i));
    else throw std::invalid_argument(fmt::format("unknown option {}", args[i]));
  }
  if (reps < 1 || width < 1) throw std::invalid_argument("--reps and --width must be at least 1");

  const fs::path dir = fs::temp_directory_path() / fmt::format("od_pred_heads_bench_{}", ::getpid());
  fs::create_directories(dir);
  classic_net_shape shape = resnet_head_net_shape(width, 21);
  shape.proposal_type = true;
  const net_files files = write_classic_net(shape, classic_net_weights(shape), dir.string());
  std::string base;
  {
    std::ifstream f(files.prototxt);
    base.assign(std::istreambuf_iterator<char>(f), {});
  }
  const std::string stock = "proposal_param { feat_stride: 16 }";
  const std::vector<variant> variants{
      {0, "proposal_param { feat_stride: 16 min_size: 100000 }"},
      {30, "proposal_param { feat_stride: 16 pre_nms_topn: 30 nms_thresh: 1.0 }"},
      {300, "proposal_param { feat_stride: 16 pre_nms_topn: 6000 nms_thresh: 1.0 }"}};

  const int H = 600, W = 800;
  cv::Mat blob(std::vector<int>{1, 3, H, W}, CV_32F);
  cv::RNG(3).fill(blob, cv::RNG::UNIFORM, -100.0, 100.0);
  const float info[3] = {H, W, 1.0f};
  caffe::set_mode_cpu();
  register_proposal_layer();

  fmt::print("## Region heads on the real proposals (ResNet-50-style head)\n\n");
  fmt::print("build/bin/heads_bench: a ResNet-50-style head (res5: three bottleneck blocks, 512 / 2048 "
             "channels, BatchNorm + Scale, on 14 x 14 ROIPooling of 1024 trunk channels{}) on one "
             "{} x {} input, {} threads; median of {} repetitions, each running the variants' four in turn. "
             "onednn = caffe::Net::forward on the oneDNN back end (trunk, proposal step, heads on the real "
             "rows in chunks padded to a few row counts); opencv = caffe::Net::forward on OpenCV's back end "
             "(trunk, then the heads on the real rows); whole = OpenCV's pass of the unsplit network (heads "
             "on all 300 padded rows); trunk = the OpenCV network's trunk alone, up to the proposal step; "
             "first = the oneDNN network's first pass after its start.\n\n",
             width == 1 ? "" : fmt::format(", every width / {}", width), W, H, cv::getNumThreads(),
             reps);
  fmt::print("| proposals | onednn ms | opencv ms | whole ms | trunk ms | opencv / onednn | opencv / whole | "
             "opencv / trunk | onednn first ms |\n");
  fmt::print("|---|---|---|---|---|---|---|---|---|\n");
  struct nets {
    std::unique_ptr<caffe::Net> fast, cut;
    cv::dnn::Net whole;
    std::vector<double> f, c, w, t;
    double first = 0;
  };
  std::vector<nets> all(variants.size());
  for (std::size_t k = 0; k < variants.size(); ++k) {
    std::string def = base;
    def.replace(def.find(stock), stock.size(), variants[k].proposal_param);
    const std::string path = (dir / fmt::format("heads_{}.prototxt", variants[k].proposals)).string();
    std::ofstream(path) << def;
    all[k].fast = std::make_unique<caffe::Net>(path, files.caffemodel, caffe::TEST, network_backend::onednn);
    all[k].cut = std::make_unique<caffe::Net>(path, files.caffemodel, caffe::TEST, network_backend::opencv);
    all[k].whole = cv::dnn::readNetFromCaffe(path, files.caffemodel);
    all[k].whole.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    all[k].whole.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  }
  const std::vector<std::string> outs = all[0].cut->output_layers();
  const auto run_fast = [&](nets& n) { return n.fast->forward(blob, info).rois.rows; };
  const auto run_cut = [&](nets& n) { return n.cut->forward(blob, info).rois.rows; };
  const auto run_whole = [&](nets& n) {
    n.whole.setInput(blob, "data");
    n.whole.setInput(cv::Mat(1, 3, CV_32F, const_cast<float*>(info)).clone(), "im_info");
    std::vector<cv::Mat> o;
    n.whole.forward(o, std::vector<cv::String>(outs.begin(), outs.end()));
  };
  const auto run_trunk = [&](nets& n) {
    cv::dnn::Net& t = n.cut->dnn();
    t.setInput(blob, "data");
    t.setInput(cv::Mat(1, 3, CV_32F, const_cast<float*>(info)).clone(), "im_info");
    t.forward(outs[0]);
  };
  for (std::size_t k = 0; k < variants.size(); ++k) {  // warm-up of each, the oneDNN first pass timed
    int fast_rows = 0;
    all[k].first = ms([&] { fast_rows = run_fast(all[k]); });
    const int real = run_cut(all[k]);
    run_whole(all[k]);
    run_trunk(all[k]);
    if (real != variants[k].proposals || fast_rows != real)
      throw std::runtime_error(fmt::format("the input gave {} proposals on OpenCV and {} on oneDNN, not {}", real,
                                           fast_rows, variants[k].proposals));
  }
  for (int r = 0; r < reps; ++r)
    for (auto& n : all) {
      n.f.push_back(ms([&] { run_fast(n); }));
      n.c.push_back(ms([&] { run_cut(n); }));
      n.w.push_back(ms([&] { run_whole(n); }));
      n.t.push_back(ms([&] { run_trunk(n); }));
    }
  std::vector<std::pair<int, double>> trunk_share;
  for (std::size_t k = 0; k < variants.size(); ++k) {
    const double mf = median(all[k].f), mc = median(all[k].c), mw = median(all[k].w), mt = median(all[k].t);
    fmt::print("| {} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {:.2f}x | {:.3f} | {:.3f} | {:.1f} |\n",
               variants[k].proposals, mf, mc, mw, mt, mc / mf, mc / mw, mc / mt, all[k].first);
    trunk_share.push_back({variants[k].proposals, mc / mt});
  }
  const double zero = trunk_share.front().second;
  fmt::print("\nGoal, 0 proposals on OpenCV within 5% of its trunk alone: {} (opencv / trunk {:.3f}); the "
             "heads' cost grows with the real rows (opencv / trunk at 30 and 300: {:.2f}, {:.2f}).\n",
             zero <= 1.05 ? "met" : "**missed**", zero, trunk_share[1].second, trunk_share[2].second);
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  odp::host::let_idle_openmp_threads_sleep(argv);  // as the command-line tool
  return odp::bench::run_main("heads_bench", argc, argv, run);
}
