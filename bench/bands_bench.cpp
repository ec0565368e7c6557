// The trunk's convolution stack with its leading layers in bands of rows
// against the same layers run whole, side by side in one process.
//
//   bands_bench [--nets zf,vgg16] [--reps N] [--threads 1,8] [--precision fp32,bf16]
//               [--min_work W]
//
// Per network (the generated ZF- and VGG16-sized nets' backbones: every
// convolution, ReLU and pooling before the proposal network, random
// weights), thread count and precision: two primitive_sequences over the
// same layers, one under the default band rule (--min_work: its
// band_limits::min_work_per_thread instead) and one with bands off,
// run on the same 600 x 800 input, alternated pass by pass after a
// warm-up of each; medians over N passes of primitive_sequence::run (the
// whole backbone, the last feature map back in plain layout). Columns:
// layers banded; whole ms and GFLOP/s (2 x the convolutions' multiply-adds
// of the whole layers, the rows bands share counted once) and its share
// of the FMA peak of that many threads (measured in this run before the
// passes); banded ms; banded / whole time; the activation memory of each
// (primitive_sequence::activation_bytes) and their ratio; and whether the
// two gave the same bits.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>
#include <omp.h>
#include <opencv2/dnn.hpp>

#include "bench_support.h"
#include "common/stopwatch.h"
#include "fma_peak.h"
#include "network/files/net_definition.h"
#include "network/onednn/dnnl_net.h"
#include "network/onednn/parsed_layer.h"
#include "network/onednn/primitive_sequence.h"
#include "testkit/classic_net.h"

namespace {

using namespace odp;

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The backbone of a generated net (small heads: only the trunk is run).
struct backbone {
  std::vector<onednn::parsed_layer> layers;
  std::string output;
};

backbone backbone_of(const std::string& which, const std::filesystem::path& dir) {
  if (which != "zf" && which != "vgg16") throw std::invalid_argument(fmt::format("unknown net '{}'", which));
  classic_net_shape shape = which == "zf" ? zf_net_shape(21) : vgg16_net_shape();
  shape.fc = {16, 16};
  std::filesystem::create_directories(dir);
  const net_files f = write_classic_net(shape, classic_net_weights(shape), dir.string());
  cv::dnn::Net cvnet = cv::dnn::readNetFromCaffe(f.prototxt, f.caffemodel);
  std::ifstream text_in(f.prototxt);
  const std::string text((std::istreambuf_iterator<char>(text_in)), std::istreambuf_iterator<char>());
  const net_decl decl = scan_net_definition(text, f.prototxt);
  backbone b;
  for (const auto& d : decl.layers) {
    if (d.type != "Convolution" && d.type != "ReLU" && d.type != "Pooling" && d.type != "LRN") continue;
    if (d.name.rfind("rpn", 0) == 0) break;
    const onednn::read_result r = onednn::read_parsed_layer(d, cvnet.getLayer(d.name));
    if (!r.layer) throw std::runtime_error(fmt::format("layer {}: {}", d.name, r.unsupported->detail));
    b.layers.push_back(*r.layer);
    b.output = d.tops.at(0);
  }
  return b;
}

struct options {
  std::vector<std::string> nets{"zf", "vgg16"}, precisions{"fp32", "bf16"};
  std::vector<int> threads{1, 8};
  int reps = 5;
  double min_work = -1;  // the rule's own when negative
};

options parse(const std::vector<std::string>& args) {
  options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--nets") o.nets = split(bench::next_argument(args, i));
    else if (args[i] == "--precision") o.precisions = split(bench::next_argument(args, i));
    else if (args[i] == "--min_work") o.min_work = std::stod(bench::next_argument(args, i));
    else if (args[i] == "--reps") o.reps = std::max(1, std::stoi(bench::next_argument(args, i)));
    else if (args[i] == "--threads") {
      o.threads.clear();
      for (const auto& t : split(bench::next_argument(args, i))) o.threads.push_back(std::max(1, std::stoi(t)));
    } else throw std::invalid_argument(fmt::format("unknown option '{}'", args[i]));
  }
  return o;
}

int run(const std::vector<std::string>& args) {
  const options o = parse(args);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("bands_bench_{}", getpid());
  std::vector<bench::peak_figures> peaks;
  for (int t : o.threads) peaks.push_back(bench::measure_peak(t));
  std::printf("| net | precision | threads | layers banded | whole ms (GFLOP/s, %% peak) | banded ms | banded / whole "
              "| whole MB | banded MB | banded / whole MB | same bits |\n|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
  for (const auto& net : o.nets) {
    const backbone b = backbone_of(net, dir / net);
    cv::Mat input(std::vector<int>{1, 3, 600, 800}, CV_32F);
    cv::RNG(3).fill(input, cv::RNG::UNIFORM, -1.0, 1.0);
    for (const auto& pname : o.precisions) {
      const network_precision p = network_precision_named(pname);
      if (p == network_precision::bf16 && !onednn::processor_has_bf16()) continue;
      for (std::size_t ti = 0; ti < o.threads.size(); ++ti) {
        const int t = o.threads[ti];
        omp_set_num_threads(t);
        onednn::primitive_sequence whole(b.layers, "data", {b.output}, p), banded(b.layers, "data", {b.output}, p);
        onednn::band_limits off;
        off.enabled = false;
        whole.set_band_limits(off);
        if (o.min_work >= 0) {
          onednn::band_limits rule;
          rule.min_work_per_thread = o.min_work;
          banded.set_band_limits(rule);
        }
        const cv::Mat want = whole.run(input).at(0).clone();
        const cv::Mat got = banded.run(input).at(0).clone();
        const bool same = want.total() == got.total() && std::memcmp(want.data, got.data, want.total() * 4) == 0;
        std::vector<double> tw, tb;
        for (int r = 0; r < o.reps; ++r) {
          stopwatch a;
          whole.run(input);
          tw.push_back(a.seconds());
          stopwatch c;
          banded.run(input);
          tb.push_back(c.seconds());
        }
        const double mw = median(tw), mb = median(tb);
        const double gflops = 2 * whole.last_macs() / mw / 1e9;
        std::printf("| %s | %s | %d | %zu | %.1f (%.0f, %.0f%%) | %.1f | %.2f | %.1f | %.1f | %.2f | %s |\n", net.c_str(),
                    pname.c_str(), t, banded.last_banded_layers(), 1e3 * mw, gflops, 100 * gflops / peaks[ti].all,
                    1e3 * mb, mb / mw, whole.activation_bytes() / 1e6, banded.activation_bytes() / 1e6,
                    static_cast<double>(banded.activation_bytes()) / static_cast<double>(whole.activation_bytes()),
                    same ? "yes" : "NO");
        std::fflush(stdout);
      }
    }
  }
  std::filesystem::remove_all(dir);
  std::printf("\nFMA peak (%s):", peaks.empty() ? "" : peaks[0].isa);
  for (std::size_t ti = 0; ti < o.threads.size(); ++ti)
    std::printf(" %.0f GFLOP/s on %d thread%s;", peaks[ti].all, o.threads[ti], o.threads[ti] == 1 ? "" : "s");
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return odp::bench::run_main("bands_bench", argc, argv, run); }
