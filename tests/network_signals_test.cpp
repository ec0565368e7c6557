// Signals that a host takes (as Python's handlers and the command-line
// tool's stop handlers do) arriving while the network runs: the passes give
// what they give without them, and the process lives on (signals_held).
// On many threads the inner products take kernels that a signal frame
// pushed onto their thread would write over the heap.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "common/signals_held.h"
#include "network/caffe_net.h"
#include <od_pred/yaml_model_config.h>

namespace odp {
namespace {

namespace fs = std::filesystem;

std::atomic<int> taken{0};
void count_signal(int) { taken.fetch_add(1); }

bool blocked_here(int signal) {
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return ::sigismember(&now, signal) == 1;
}

TEST(SignalsHeld, BlockAsynchronousSignalsForTheScopeAndInThreadsStartedInIt) {
  ASSERT_FALSE(blocked_here(SIGTERM));
  bool in_thread = false;
  {
    const signals_held held;
    for (const int s : {SIGTERM, SIGINT, SIGUSR1, SIGHUP, SIGCHLD, SIGALRM}) EXPECT_TRUE(blocked_here(s)) << s;
    // A fault still ends a thread at once.
    for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) EXPECT_FALSE(blocked_here(s)) << s;
    std::thread([&] { in_thread = blocked_here(SIGTERM); }).join();
    {
      const signals_held nested;
      EXPECT_TRUE(blocked_here(SIGTERM));
    }
    EXPECT_TRUE(blocked_here(SIGTERM)) << "a nested scope gives back the outer scope's mask";
  }
  EXPECT_TRUE(in_thread);
  EXPECT_FALSE(blocked_here(SIGTERM));
}

TEST(SignalsHeld, PassesUnderAStormOfHandledSignalsGiveTheirOwnValues) {
  const auto cfg = yaml_model_config::from_file(
      (fs::path(OD_PRED_SOURCE_DIR) / "models" / "sample" / "model.yaml").string());
  caffe::set_mode_cpu();
  // Two threads: the main one and one that OpenMP starts.
  const int threads_before = cv::getNumThreads();
  cv::setNumThreads(8);
  caffe::Net net(cfg.prototxt().value(), cfg.caffemodel().value(), caffe::TEST, network_backend::onednn,
                 network_precision::fp32);
  cv::Mat blob(std::vector<int>{1, 3, 600, 800}, CV_32F);
  cv::RNG(7).fill(blob, cv::RNG::UNIFORM, -60, 60);
  const float info[3] = {600, 800, 1};
  const caffe::net_outputs want = net.forward(blob, info);
  ASSERT_GT(want.rois.rows, 0);

  struct sigaction action {}, before {};
  action.sa_handler = count_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
  std::atomic<bool> done{false};
  std::thread storm([&] {
    while (!done.load()) {
      ::kill(::getpid(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  int differing = 0;
  for (int pass = 0; pass < 20; ++pass) {
    const caffe::net_outputs got = net.forward(blob, info);
    if (got.rois.rows != want.rois.rows || cv::norm(got.cls_prob, want.cls_prob, cv::NORM_INF) != 0 ||
        cv::norm(got.bbox_pred, want.bbox_pred, cv::NORM_INF) != 0)
      ++differing;
  }
  done.store(true);
  storm.join();
  ::sigaction(SIGUSR1, &before, nullptr);
  cv::setNumThreads(threads_before);
  EXPECT_EQ(differing, 0);
  EXPECT_GT(taken.load(), 100) << "the signals reached the process";
}

}  // namespace
}  // namespace odp
