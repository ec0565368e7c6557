// Start-up cost of a network: seconds and peak resident memory of building
// caffe::Net (the detector's network start), against OpenCV loading the same
// files from their paths and nothing else. Each measurement is one process,
// so that the peak is its own.
//
//   startup_bench write zf|vgg16|tiny DIR  writes a generated network (random weights) into DIR
//   startup_bench net DEF WEIGHTS        caffe::Net
//   startup_bench opencv DEF WEIGHTS     cv::dnn::readNetFromCaffe from the paths
//
//   startup_bench breakdown DEF WEIGHTS [fp32|bf16]  where the memory of one 800 x 600 pass goes
//
// net and opencv print "seconds S peak_kb K" (peak: VmHWM of /proc/self/status).
// breakdown prints, in MB, the resident memory (VmRSS, and its anonymous and
// file-backed parts) and the peak (VmHWM) at the process's start, after
// caffe::Net and after one pass on an 800 x 600 input, with the bytes oneDNN
// holds for the trunk's weights and for the activations of that pass.
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "bench_support.h"
#include "common/stopwatch.h"
#include "network/caffe_net.h"
#include "network/onednn/dnnl_net.h"
#include "testkit/classic_net.h"
#include "network/regions/proposal_layer.h"

namespace {

using namespace odp;

// One field of /proc/self/status in MB.
double status_mb(const char* field) {
  std::ifstream f("/proc/self/status");
  const std::string name = std::string(field) + ":";
  for (std::string line; std::getline(f, line);)
    if (line.rfind(name, 0) == 0) return std::stod(line.substr(name.size())) / 1024.0;
  return -1;
}

void memory_line(const char* when) {
  std::printf("%-22s rss %7.1f  anon %7.1f  file %7.1f  peak %7.1f\n", when, status_mb("VmRSS"),
              status_mb("RssAnon"), status_mb("RssFile"), status_mb("VmHWM"));
}

int breakdown(const std::string& def, const std::string& weights, network_precision precision) {
  memory_line("start");
  caffe::Net net(def, weights, caffe::TEST, network_backend::automatic, precision);
  memory_line("after caffe::Net");
  cv::Mat blob(std::vector<int>{1, 3, 600, 800}, CV_32F);
  cv::RNG(1).fill(blob, cv::RNG::UNIFORM, -100.0, 100.0);
  const float info[3] = {600, 800, 1};
  caffe::set_mode_cpu();
  net.forward(blob, info);
  memory_line("after an 800x600 pass");
  if (onednn::dnnl_net* d = net.onednn_network())
    std::printf("oneDNN: trunk weights %.1f MB, activations %.1f MB (weights read from the file: %s)\n",
                static_cast<double>(d->trunk_weights().bytes()) / (1 << 20),
                static_cast<double>(d->activation_bytes()) / (1 << 20), net.weights_read_from_file() ? "yes" : "no");
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 4 && args[0] == "breakdown")
    return breakdown(args[1], args[2], network_precision_named(args[3]));
  if (args.size() != 3) throw std::invalid_argument("usage: startup_bench write|net|opencv|breakdown A B [precision]");
  if (args[0] == "write") {
    const classic_net_shape shape = args[1] == "zf"      ? zf_net_shape(21)
                                    : args[1] == "vgg16" ? vgg16_net_shape()
                                                         : tiny_net_shape(3);
    const net_files f = write_classic_net(shape, classic_net_weights(shape), args[2]);
    std::printf("%s %s\n", f.prototxt.c_str(), f.caffemodel.c_str());
    return 0;
  }
  if (args[0] == "breakdown") return breakdown(args[1], args[2], network_precision::fp32);
  const stopwatch clock;
  if (args[0] == "net") {
    caffe::Net net(args[1], args[2], caffe::TEST);
  } else if (args[0] == "opencv") {
    register_proposal_layer();
    cv::dnn::Net net = cv::dnn::readNetFromCaffe(args[1], args[2]);
    if (net.empty()) throw std::runtime_error("OpenCV loaded nothing");
  } else {
    throw std::invalid_argument("unknown mode " + args[0]);
  }
  std::printf("seconds %.3f peak_kb %ld\n", clock.seconds(), bench::peak_rss_kb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return odp::bench::run_main("startup_bench", argc, argv, run); }
