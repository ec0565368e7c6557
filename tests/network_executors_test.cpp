// Further executors of one loaded network (caffe::Net::executor_of): each
// gives what the network gives, alone and on several threads at once, and
// the weights exist once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "case_name.h"
#include "network/caffe_net.h"
#include "network/onednn/dnnl_net.h"
#include "temp_folder.h"
#include "testkit/classic_net.h"
#include <od_pred/yaml_model_config.h>

namespace odp {
namespace {

namespace fs = std::filesystem;
using testing_support::temp_folder;

caffe::net_outputs forward(caffe::Net& net, const cv::Mat& blob) {
  const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]), 1.0f};
  return net.forward(blob, info);
}

cv::Mat input(int h, int w, int seed, double magnitude) {
  cv::Mat blob(std::vector<int>{1, 3, h, w}, CV_32F);
  cv::RNG(seed).fill(blob, cv::RNG::UNIFORM, -magnitude, magnitude);
  return blob;
}

// The same values to the bit.
void expect_identical(const caffe::net_outputs& got, const caffe::net_outputs& want) {
  ASSERT_EQ(got.rois.rows, want.rois.rows);
  if (want.rois.rows == 0) return;
  ASSERT_EQ(got.cls_prob.size, want.cls_prob.size);
  ASSERT_EQ(got.bbox_pred.size, want.bbox_pred.size);
  EXPECT_EQ(cv::norm(got.rois, want.rois, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(got.cls_prob, want.cls_prob, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(got.bbox_pred, want.bbox_pred, cv::NORM_INF), 0);
}

struct executor_case {
  std::string name;
  classic_net_shape shape;  // empty name: the sample model
  network_precision precision = network_precision::fp32;
  double magnitude = 1;     // of the inputs
};

void PrintTo(const executor_case& c, std::ostream* os) { *os << c.name; }

classic_net_shape wide_fc_tiny() {
  classic_net_shape s = tiny_net_shape(3);
  s.name = "wide_fc";
  s.fc = {2048, 2048};
  return s;
}

struct loaded_files {
  temp_folder tmp;
  std::string prototxt, caffemodel;
  explicit loaded_files(const executor_case& c) {
    if (c.shape.name.empty()) {
      const auto cfg = yaml_model_config::from_file(
          (fs::path(OD_PRED_SOURCE_DIR) / "models" / "sample" / "model.yaml").string());
      prototxt = cfg.prototxt().value();
      caffemodel = cfg.caffemodel().value();
      return;
    }
    const net_files f = write_classic_net(c.shape, classic_net_weights(c.shape, 5), tmp.path().string());
    prototxt = f.prototxt;
    caffemodel = f.caffemodel;
  }
};

class NetExecutors : public ::testing::TestWithParam<executor_case> {};

TEST_P(NetExecutors, GiveWhatTheNetworkGivesAloneAndOnSeveralThreadsAtOnce) {
  const executor_case& c = GetParam();
  if (c.precision == network_precision::bf16 && !onednn::processor_has_bf16())
    GTEST_SKIP() << "no AVX512_BF16 on this processor";
  const loaded_files f(c);
  caffe::set_mode_cpu();
  auto source = std::make_shared<caffe::Net>(f.prototxt, f.caffemodel, caffe::TEST, network_backend::onednn,
                                             c.precision);
  constexpr int EXECUTORS = 3;
  std::vector<std::shared_ptr<caffe::Net>> nets{source};
  for (int k = 1; k < EXECUTORS; ++k) {
    // The second one made from the first executor: it reads the source's weights.
    nets.push_back(caffe::Net::executor_of(nets.back()));
    ASSERT_TRUE(nets.back());
    EXPECT_TRUE(nets.back()->shares_weights());
    EXPECT_EQ(&nets.back()->onednn_network()->trunk_weights(), &source->onednn_network()->trunk_weights());
    EXPECT_EQ(nets.back()->num_classes(), source->num_classes());
    EXPECT_EQ(nets.back()->bbox_columns(), source->bbox_columns());
  }
  EXPECT_FALSE(source->shares_weights());
  std::vector<cv::Mat> blobs;
  for (int k = 0; k < EXECUTORS; ++k) blobs.push_back(input(96 + 32 * k, 160 - 16 * k, k + 3, c.magnitude));
  // All at once first, each on an input shape none has run yet: their
  // primitives (and the weights' layouts they ask the store for) are made
  // at the same time.
  std::vector<caffe::net_outputs> together(EXECUTORS);
  std::vector<std::thread> threads;
  for (int k = 0; k < EXECUTORS; ++k)
    threads.emplace_back([&, k] {
      const auto i = static_cast<std::size_t>(k);
      for (int pass = 0; pass < 2; ++pass) together[i] = forward(*nets[i], blobs[i]);
    });
  for (auto& t : threads) t.join();
  // What a network of its own gives, on the same thread count.
  caffe::Net reference(f.prototxt, f.caffemodel, caffe::TEST, network_backend::onednn, c.precision);
  bool saw_rows = false;
  for (int k = 0; k < EXECUTORS; ++k) {
    const auto i = static_cast<std::size_t>(k);
    const caffe::net_outputs want = forward(reference, blobs[i]);
    saw_rows = saw_rows || want.rois.rows > 0;
    SCOPED_TRACE(testing::Message() << "executor " << k);
    expect_identical(together[i], want);
    // And each alone, on another one's input.
    const std::size_t other = (i + 1) % EXECUTORS;
    expect_identical(forward(*nets[i], blobs[other]), forward(reference, blobs[other]));
  }
  EXPECT_TRUE(saw_rows);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, NetExecutors,
    ::testing::Values(executor_case{"tiny", tiny_net_shape(3)}, executor_case{"wide_fc", wide_fc_tiny()},
                      executor_case{"resnet_like_heads", resnet_like_net_shape()},
                      executor_case{"rfcn", rfcn_net_shape()},
                      executor_case{"tiny_bf16", tiny_net_shape(3), network_precision::bf16},
                      executor_case{"sample", {}, network_precision::fp32, 60},
                      executor_case{"sample_bf16", {}, network_precision::bf16, 60}),
    [](const auto& info) { return info.param.name; });

// Workers of a run get different shares of the processors: a network gives
// the same values to the bit on one thread and on several, its heads' inner
// products (wide_fc: millions of multiply-accumulates each) included.
TEST(NetThreadCounts, OneAndSeveralThreadsGiveTheSameValues) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor";
  temp_folder tmp;
  const classic_net_shape shape = wide_fc_tiny();
  const net_files f = write_classic_net(shape, classic_net_weights(shape, 6), tmp.path().string());
  caffe::set_mode_cpu();
  caffe::Net net(f.prototxt, f.caffemodel, caffe::TEST, network_backend::onednn);
  const int threads = cv::getNumThreads();
  for (int k = 0; k < 3; ++k) {
    const cv::Mat blob = input(112 + 24 * k, 144, k + 11, 1);
    cv::setNumThreads(1);
    const caffe::net_outputs one = forward(net, blob);
    cv::setNumThreads(4);
    const caffe::net_outputs four = forward(net, blob);
    cv::setNumThreads(threads);
    SCOPED_TRACE(testing::Message() << "input " << k);
    ASSERT_GT(one.rois.rows, 2);
    expect_identical(four, one);
  }
}

// VmRSS of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// A second loaded network holds its own copy of the weights; an executor
// holds only its activations, a small part of them here.
TEST(NetExecutorMemory, AnExecutorTakesNoCopyOfTheWeightsWhereASecondNetworkTakesOne) {
  temp_folder tmp;
  const classic_net_shape shape = wide_fc_tiny();
  const net_files f = write_classic_net(shape, classic_net_weights(shape, 5), tmp.path().string());
  const std::size_t weights = fs::file_size(f.caffemodel);
  ASSERT_GT(weights, 20u << 20);
  caffe::set_mode_cpu();
  const cv::Mat blob = input(128, 160, 9, 1);
  auto source = std::make_shared<caffe::Net>(f.prototxt, f.caffemodel, caffe::TEST, network_backend::onednn);
  forward(*source, blob);
  const std::size_t before_executor = resident_bytes();
  const std::shared_ptr<caffe::Net> executor = caffe::Net::executor_of(source);
  ASSERT_TRUE(executor);
  forward(*executor, blob);
  const std::size_t executor_took = resident_bytes() - before_executor;
  const std::size_t before_second = resident_bytes();
  caffe::Net second(f.prototxt, f.caffemodel, caffe::TEST, network_backend::onednn);
  forward(second, blob);
  const std::size_t second_took = resident_bytes() - before_second;
  EXPECT_GE(second_took, weights) << "a network of its own holds at least its weights";
  EXPECT_LT(executor_took, weights / 4) << "an executor took " << executor_took << " bytes, the weights are "
                                        << weights;
}

// Where the weights cannot be shared there is no executor: the worker then
// loads its own network.
TEST(NetExecutorRefusal, ANetworkOnOpenCVHasNoExecutor) {
  temp_folder tmp;
  const net_files f = write_classic_net(tiny_net_shape(3), classic_net_weights(tiny_net_shape(3)), tmp.path().string());
  auto on_opencv = std::make_shared<caffe::Net>(f.prototxt, f.caffemodel, caffe::TEST, network_backend::opencv);
  EXPECT_EQ(caffe::Net::executor_of(on_opencv), nullptr);
  EXPECT_EQ(caffe::Net::executor_of(nullptr), nullptr);
}

}  // namespace
}  // namespace odp
