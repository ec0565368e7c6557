// The workers of a parallel folder run: how many --workers auto takes, and
// that runs of any worker count give the same files when the workers share
// one copy of the network's weights.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <od_pred/folder_run.h>
#include <od_pred/host/worker_count.h>
#include <od_pred/od_pred.h>
#include <od_pred/yaml_model_config.h>

#include "fixed_config.h"
#include "log_capture.h"
#include "network/caffe_net.h"
#include "network/onednn/dnnl_net.h"
#include "temp_folder.h"
#include "testkit/classic_net.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using testing_support::fixed_config;
using testing_support::read_all;
using testing_support::temp_folder;

constexpr std::uint64_t MB = 1000 * 1000;

bool onednn_bf16_here() { return onednn::processor_has_bf16(); }

struct auto_case {
  std::uint64_t available, per_worker;
  int cpus, want;
};

TEST(AutoWorkers, OnePerProcessorAsManyAsTheMemoryHolds) {
  const std::vector<auto_case> cases{
      {8000 * MB, 100 * MB, 8, 8},   // memory for 80: the processors decide
      {450 * MB, 100 * MB, 8, 4},    // memory for 4.5
      {99 * MB, 100 * MB, 8, 1},     // not even one more: still one
      {0, 100 * MB, 8, 1},           // nothing known available
      {8000 * MB, 0, 6, 6},          // per worker unknown: the processors
      {8000 * MB, 100 * MB, 1, 1},   // one processor
      {8000 * MB, 100 * MB, 0, 1},   // no processor count: one
      {UINT64_MAX, 1, 64, 64},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auto_workers({c.available, c.per_worker}, c.cpus), c.want)
        << c.available << " available, " << c.per_worker << " per worker, " << c.cpus << " processors";
}

TEST(AutoWorkers, MemAvailableIsReadFromMeminfoInKilobytes) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
      {"MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    8192000 kB\n", 8192000ull * 1024},
      {"MemAvailable: 5\n", 5},  // no unit: bytes
      {"MemTotal: 100 kB\nMemFree: 50 kB\n", std::nullopt},
      {"MemAvailable:  lots kB\n", std::nullopt},
      {"MemAvailable: 99999999999999999999 kB\n", std::nullopt},
      {"XMemAvailable: 10 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(mem_available(text), want) << text;
}

TEST(AutoWorkers, ACgroupLeavesItsLimitLessItsUsage) {
  EXPECT_EQ(cgroup_room("1000000\n", "400000\n"), 600000u);
  EXPECT_EQ(cgroup_room("1000\n", "4000\n"), 0u);           // past its limit
  EXPECT_EQ(cgroup_room("max\n", "4000\n"), std::nullopt);  // no limit
  EXPECT_EQ(cgroup_room("", ""), std::nullopt);             // no such files
  EXPECT_EQ(cgroup_room("12x", "1"), std::nullopt);
  EXPECT_GT(available_memory(), 0u) << "this machine has /proc/meminfo";
}

// Folder runs of one network at several worker counts, with every output.
class SharedWorkers : public ::testing::Test {
 protected:
  // Every file below the result folder but the timing reports.
  static std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename() != "tm.csv" && e.path().filename() != "summary.txt")
        out[fs::relative(e.path(), dir).generic_string()] = read_all(e.path());
    return out;
  }

  std::unique_ptr<od_pred> make(const fs::path& pred_dir) const {
    std::vector<std::string> args{"--def", prototxt, "--net", caffemodel, "--force_cpu", "1",
                                  "--img_dir", img_dir.string(), "--pred_dir", pred_dir.string(),
                                  "--save_img", "True", "--save_label", "True", "--save_mark", "True"};
    return std::make_unique<od_pred>(config, args);
  }

  // The folder run at `workers` (0: --workers auto); returns the worker
  // count used and how many of the further workers share the weights.
  std::pair<int, int> run(const fs::path& pred_dir, int workers) {
    auto first = make(pred_dir);
    if (workers == 0) workers = auto_workers_for(*first, usable_cpus());
    std::vector<std::unique_ptr<od_pred>> more;
    folder_run_settings s;
    for (int i = 1; i < workers; ++i) {
      more.push_back(make(pred_dir));
      s.more_workers.push_back(more.back().get());
    }
    if (workers == 1) first->pred_file();
    else run_folder(*first, s);
    int shared = 0;
    for (const auto& m : more) shared += m->_caffe_net && m->_caffe_net->shares_weights();
    return {workers, shared};
  }

  void expect_the_same_files_at_any_worker_count() {
    const fs::path one = tmp.path() / "one";
    run(one, 1);
    const auto want = files_below(one);
    ASSERT_GT(want.size(), 10u);
    for (int workers : {3, 0}) {
      const fs::path dir = tmp.path() / ("w" + std::to_string(workers));
      const auto [used, shared] = run(dir, workers);
      SCOPED_TRACE(testing::Message() << (workers ? "" : "auto: ") << used << " workers");
      EXPECT_EQ(shared, used - 1) << "every further worker shares the first one's weights";
      const auto got = files_below(dir);
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [path, bytes] : want) {
        ASSERT_TRUE(got.count(path)) << path;
        EXPECT_TRUE(got.at(path) == bytes) << path << " differs";
      }
    }
  }

  temp_folder tmp;
  fs::path img_dir = fs::path(OD_PRED_SOURCE_DIR) / "samples" / "images";
  std::shared_ptr<const model_config> config;
  std::string prototxt, caffemodel;
  testing_support::log_capture log_;
};

TEST_F(SharedWorkers, TheSampleModelGivesTheSameFilesAtOneThreeAndAutoWorkers) {
  const fs::path model = fs::path(OD_PRED_SOURCE_DIR) / "models" / "sample" / "model.yaml";
  auto cfg = std::make_shared<yaml_model_config>(yaml_model_config::from_file(model.string()));
  prototxt = cfg->prototxt().value();
  caffemodel = cfg->caffemodel().value();
  config = cfg;
  expect_the_same_files_at_any_worker_count();
}

TEST_F(SharedWorkers, AGeneratedNetworkGivesTheSameFilesAtOneThreeAndAutoWorkers) {
  // Inner products of millions of multiply-accumulates in the heads, which
  // run on as many threads as a worker has.
  classic_net_shape shape = tiny_net_shape(3);
  shape.fc = {2048, 2048};
  const net_files f = write_classic_net(shape, classic_net_weights(shape, 4), tmp.path().string());
  prototxt = f.prototxt;
  caffemodel = f.caffemodel;
  config = std::make_shared<fixed_config>(class_index_map{{"car", 1}, {"person", 2}},
                                          class_confidence_map{{"car", 0.3}, {"person", 0.3}});
  expect_the_same_files_at_any_worker_count();
}

// A detector whose init_caffe builds on other weights (a copy of the
// same file) through the default one.
class other_weights_detector : public od_pred {
 public:
  other_weights_detector(std::shared_ptr<const model_config> c, std::vector<std::string> args, std::string weights)
      : od_pred(std::move(c), std::move(args)), weights_(std::move(weights)) {}
  void init_caffe() override {
    _args.set("caffemodel", option_value(weights_));
    od_pred::init_caffe();
  }

 private:
  std::string weights_;
};

// A detector whose init_caffe makes no network.
class no_network_detector : public od_pred {
 public:
  using od_pred::od_pred;
  void init_caffe() override {}
};

TEST(ShareNetworkOf, AWorkerSharesTheFirstNetworkOnlyForTheSameFilesBackEndAndPrecision) {
  temp_folder tmp;
  const net_files f = write_classic_net(tiny_net_shape(3), classic_net_weights(tiny_net_shape(3), 2), tmp.path().string());
  const std::string copy = (tmp.path() / "copy.caffemodel").string();
  fs::copy_file(f.caffemodel, copy);
  const auto config = std::make_shared<fixed_config>(class_index_map{{"car", 1}, {"person", 2}});
  const auto args = [&](const std::string& weights) {
    return std::vector<std::string>{"--def", f.prototxt, "--net", weights, "--force_cpu", "1"};
  };
  od_pred first(config, args(f.caffemodel));
  first.init_caffe();
  ASSERT_TRUE(first._caffe_net && first._caffe_net->runs_on_onednn());

  struct share_case {
    std::string what;
    std::unique_ptr<od_pred> worker;
    bool shares;
    std::string weights;  // the worker's network's
  };
  std::vector<share_case> cases;
  cases.push_back({"the same options", std::make_unique<od_pred>(config, args(f.caffemodel)), true, f.caffemodel});
  cases.push_back({"other weights given", std::make_unique<od_pred>(config, args(copy)), false, copy});
  cases.push_back({"an init_caffe that builds on other weights",
                   std::make_unique<other_weights_detector>(config, args(f.caffemodel), copy), false, copy});
  cases.push_back({"the OpenCV back end", std::make_unique<od_pred>(config, args(f.caffemodel)), false, f.caffemodel});
  cases.back().worker->_backend = network_backend::opencv;
  cases.push_back({"bf16", std::make_unique<od_pred>(config, args(f.caffemodel)), false, f.caffemodel});
  cases.back().worker->_precision = network_precision::bf16;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.worker->_precision == network_precision::bf16 && !onednn_bf16_here()) continue;
    c.worker->share_network_of(first);
    c.worker->init_caffe();
    ASSERT_TRUE(c.worker->_caffe_net);
    EXPECT_EQ(c.worker->_caffe_net->shares_weights(), c.shares);
    EXPECT_EQ(c.worker->_caffe_net->caffemodel(), c.weights);
    EXPECT_NE(c.worker->_caffe_net, first._caffe_net);
  }
  // A first detector without a network: the worker loads its own.
  no_network_detector none(config, args(f.caffemodel));
  none.init_caffe();
  od_pred worker(config, args(f.caffemodel));
  worker.share_network_of(none);
  worker.init_caffe();
  ASSERT_TRUE(worker._caffe_net);
  EXPECT_FALSE(worker._caffe_net->shares_weights());
}

}  // namespace
}  // namespace odp
