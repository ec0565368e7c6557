// Network start of the detector: created once, mode selected on every call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixed_config.h"
#include "log_capture.h"
#include "temp_folder.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include <od_pred/log.h>
#include <od_pred/od_pred.h>
#include <od_pred/host/module_search_path.h>
#include "network/caffe_net.h"
#include "network/cfg.h"
#include "testkit/classic_net.h"

namespace odp {
namespace {

using ::testing::HasSubstr;

// Indices 1 and 2 both fit a network with three score columns, so this configuration passes the
// class check at network start.
std::shared_ptr<testing_support::fixed_config> two_classes() {
  return std::make_shared<testing_support::fixed_config>(class_index_map{{"car", 1}, {"person", 2}},
                                                         class_confidence_map{{"car", 0.5}, {"person", 0.5}});
}

class InitCaffe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new testing_support::temp_folder;
    // dir() reads tmp, so the folder must be made before the files.
    files = new net_files(write_classic_net(tiny_net_shape(3), classic_net_weights(tiny_net_shape(3)), dir()));
  }
  static void TearDownTestSuite() {
    delete tmp;
    delete files;
  }
  // The mode is shared by the whole process. Tests here end in graphics-card mode, and without the
  // reset the next one would start in it.
  void TearDown() override { caffe::set_mode_cpu(); }
  // The extra arguments follow the network files, so each test chooses its mode by what it passes.
  std::unique_ptr<od_pred> detector(std::vector<std::string> extra) {
    std::vector<std::string> args{"--def", files->prototxt, "--net", files->caffemodel};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<od_pred>(two_classes(), args);
  }
  // Counts creations by the log line written when one starts, so attempts that fail are counted
  // too.
  long creations() const {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("init caffe net for od pred") != std::string::npos;
    });
  }
  static std::string dir() { return tmp->path().string(); }
  static testing_support::temp_folder* tmp;
  static net_files* files;
  testing_support::log_capture log_;
  // Refers into log_, which must stay declared above it: members are initialised in declaration
  // order.
  std::vector<std::string>& lines = log_.lines;
};
testing_support::temp_folder* InitCaffe::tmp = nullptr;
net_files* InitCaffe::files = nullptr;

TEST_F(InitCaffe, CreatesOnceLogsTwoLinesThenTheNetworksOwnAndSelectsTheProcessor) {
  set_module_search_path({"/opt/frcnn/python", "/usr/lib"});
  auto det = detector({"--force_cpu", "1"});
  // Mode and flag are first set to the opposite of what --force_cpu 1 asks for, so the checks
  // further down show that init_caffe changed them.
  caffe::set_mode_gpu();
  cfg.USE_GPU_NMS = true;
  det->init_caffe();
  ASSERT_TRUE(det->_caffe_net);
  // The address is kept to show that the second call uses the same network and does not build
  // another.
  const auto* first = det->_caffe_net.get();
  // The detector's two lines, then the network's: the proposal parameters
  // read, how the heads run, and the back end, once.
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         fmt::format("(In process {}) init caffe net for od pred", ::getpid()),
                         "['/opt/frcnn/python', '/usr/lib']",
                         fmt::format("network '{}': proposal layer 'proposal': feat_stride 16, scales [8, "
                                     "16, 32], ratios [0.5, 1, 2], base_size 16, pre_nms_top_n 6000, "
                                     "post_nms_top_n 300, nms_thresh 0.7, min_size 16",
                                     files->prototxt),
                         HasSubstr("the heads (6 layers, from 'roi_pool5' to 'cls_prob') run as a "
                                   "network of their own after the proposal step: on the real "
                                   "proposals on the processor"),
                         "network runs on oneDNN"));
  EXPECT_EQ(caffe::current_mode(), caffe::mode::cpu);
  EXPECT_FALSE(cfg.USE_GPU_NMS);

  // Moved away again, so the second call has something to put right.
  caffe::set_mode_gpu();
  det->init_caffe();
  EXPECT_EQ(det->_caffe_net.get(), first);
  EXPECT_EQ(creations(), 1);
  EXPECT_EQ(caffe::current_mode(), caffe::mode::cpu) << "the mode is selected on every call";
  // Empties the search path set at the top, which is not tied to this detector.
  set_module_search_path({});

  // The network runs through the detector's seam.
  const im_detect_result out = det->im_detect(net_handle(det->_caffe_net), image(90, 120, CV_8UC3, cv::Scalar(40, 90, 200)));
  // Three classes give three score columns and 4 x 3 = 12 box columns.
  EXPECT_EQ(out.scores.cols, 3);
  EXPECT_EQ(out.boxes.cols, 12);
  EXPECT_EQ(out.boxes.rows, out.scores.rows);
}

TEST_F(InitCaffe, GraphicsCardModeNeedsTheCardAndKeepsTheNetwork) {
  // Values that ask for the card: numbers other than 1, and the text "1" stored through set_arg,
  // which is not taken as the number 1. The double 1.0, used in the next test, does select the
  // processor.
  for (option_value force : {option_value{std::int64_t{0}}, option_value{std::int64_t{2}},
                             option_value{std::int64_t{-1}}, option_value{std::string("1")}}) {
    auto det = detector({"--gpu", "0"});
    det->set_arg("force_cpu", force);
    det->set_arg("gpu_id", std::int64_t{0});
    // The test holds on machines with and without a card. With one, card 0 is selected; without
    // one, the call must throw and name both the card and the option that avoids it.
    if (caffe::graphics_card_count() > 0) {
      det->init_caffe();
      EXPECT_EQ(caffe::current_mode(), caffe::mode::gpu);
      EXPECT_EQ(caffe::current_device(), 0);
    } else {
      try {
        det->init_caffe();
        // ADD_FAILURE records the failure and goes on, so the state checks after the branch still
        // run.
        ADD_FAILURE() << "no error without a graphics card";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("graphics card 0"));
        EXPECT_THAT(e.what(), HasSubstr("--force_cpu 1"));
      }
      // The call that throws still leaves graphics-card mode selected, together with the flag and
      // card number checked below.
      EXPECT_EQ(caffe::current_mode(), caffe::mode::gpu);
    }
    EXPECT_TRUE(cfg.USE_GPU_NMS);
    EXPECT_EQ(cfg.GPU_ID, 0);
    EXPECT_TRUE(det->_caffe_net) << "the network stays created";
  }
}

TEST_F(InitCaffe, AMissingCardNamesItsNumberAndTheNextCallOnlySelects) {
  // Cards are numbered from 0, so the count plus 3 lies beyond the last one; with no card it is
  // number 3.
  const int missing = caffe::graphics_card_count() + 3;
  auto det = detector({"--gpu", std::to_string(missing)});
  EXPECT_THAT([&] { det->init_caffe(); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(fmt::format("graphics card {}", missing))));
  EXPECT_EQ(cfg.GPU_ID, missing);
  EXPECT_THROW(det->init_caffe(), std::runtime_error);
  // Both calls threw, yet there was one creation: the network from the first call was kept and
  // only the selection was tried again.
  EXPECT_EQ(creations(), 1);
  // Switching to the processor takes effect at the next call.
  det->set_arg("force_cpu", 1.0);
  det->init_caffe();
  EXPECT_EQ(caffe::current_mode(), caffe::mode::cpu);
  EXPECT_EQ(creations(), 1);
}

TEST_F(InitCaffe, FailedCreationLeavesNoNetworkAndIsRetried) {
  auto det = detector({"--force_cpu", "1"});
  det->set_arg("caffemodel", std::string(dir() + "/absent.caffemodel"));
  EXPECT_THAT([&] { det->init_caffe(); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("absent.caffemodel' does not exist")));
  // The pointer stays null after a failed creation, so the next call starts another one.
  EXPECT_FALSE(det->_caffe_net);
  EXPECT_THROW(det->init_caffe(), std::runtime_error);
  // Unlike a failed card selection, each failed creation counts: two here, and a third once the
  // path is right.
  EXPECT_EQ(creations(), 2);
  det->set_arg("caffemodel", files->caffemodel);
  det->init_caffe();
  EXPECT_TRUE(det->_caffe_net);
  EXPECT_EQ(creations(), 3);
}

// The tiny network has K = 3 score columns (0 the background, 1, 2).
TEST_F(InitCaffe, AClassBeyondTheNetworksColumnsIsFoundAtNetworkStart) {
  // Index 3 would need a fourth score column, while car and person fit, so one class out of three
  // is enough to refuse the network.
  const auto config = std::make_shared<testing_support::fixed_config>(
      class_index_map{{"car", 1}, {"truck", 3}, {"person", 2}},
      class_confidence_map{{"car", 0.5}, {"truck", 0.5}, {"person", 0.5}});
  od_pred det(config, std::vector<std::string>{"--def", files->prototxt, "--net",
                                               files->caffemodel, "--force_cpu", "1"});
  EXPECT_THAT([&] { det.init_caffe(); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(fmt::format(
                  "class 'truck' has index 3, but network '{}' has 3 classes (score columns 0..2",
                  files->prototxt))));
  EXPECT_FALSE(det._caffe_net) << "a network the model does not fit is not kept";
  // pred_img starts the network first, so the image is never looked at.
  EXPECT_THROW(det.pred_img(image(50, 50, CV_8UC3, cv::Scalar(0))), std::runtime_error);
}

TEST_F(InitCaffe, Bf16NeedsTheProcessorAndReachesTheNetwork) {
  auto card = detector({"--force_cpu", "0"});
  // The precision is set on the detector after construction and before init_caffe, which reads it
  // when it runs.
  card->_precision = network_precision::bf16;
  EXPECT_THAT([&] { card->init_caffe(); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  HasSubstr("--precision bf16: the graphics-card modes (--force_cpu other than 1)")));
  EXPECT_FALSE(card->_caffe_net) << "refused before the network is made";

  auto processor = detector({"--force_cpu", "1"});
  EXPECT_EQ(processor->_precision, network_precision::fp32) << "fp32 by default";
  processor->_precision = network_precision::bf16;
  // On the processor the mode check passes, so the request gets as far as the network, which
  // refuses bf16 on the OpenCV back end.
  processor->_backend = network_backend::opencv;
  EXPECT_THAT([&] { processor->init_caffe(); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("(--backend opencv)")));
}

TEST_F(InitCaffe, NoDefinitionGivenIsAClearError) {
  // Only the mode is given, so both the definition and the weights file are absent; the error
  // names the definition.
  od_pred det(two_classes(), std::vector<std::string>{"--force_cpu", "1"});
  EXPECT_THAT([&] { det.init_caffe(); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("no network definition file given")));
}

}  // namespace
}  // namespace odp
