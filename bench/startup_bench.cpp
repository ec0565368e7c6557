// Start-up cost of a network: seconds and peak resident memory of building
// caffe::Net (the detector's network start), against OpenCV loading the same
// files from their paths and nothing else. Each measurement is one process,
// so that the peak is its own.
//
//   startup_bench write zf|vgg16|tiny DIR  writes a generated network (random weights) into DIR
//   startup_bench net DEF WEIGHTS        caffe::Net
//   startup_bench opencv DEF WEIGHTS     cv::dnn::readNetFromCaffe from the paths
//
// The last two print "seconds S peak_kb K" (peak: VmHWM of /proc/self/status).
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "bench_support.h"
#include "common/stopwatch.h"
#include "network/caffe_net.h"
#include "testkit/classic_net.h"
#include "network/regions/proposal_layer.h"

namespace {

using namespace odp;

int run(const std::vector<std::string>& args) {
  if (args.size() != 3) throw std::invalid_argument("usage: startup_bench write|net|opencv A B");
  if (args[0] == "write") {
    const classic_net_shape shape = args[1] == "zf"      ? zf_net_shape(21)
                                    : args[1] == "vgg16" ? vgg16_net_shape()
                                                         : tiny_net_shape(3);
    const net_files f = write_classic_net(shape, classic_net_weights(shape), args[2]);
    std::printf("%s %s\n", f.prototxt.c_str(), f.caffemodel.c_str());
    return 0;
  }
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
