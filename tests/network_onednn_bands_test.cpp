// The leading spatial layers run in bands of rows give, bit for bit, what
// they give run whole, in fp32 and bf16, on the shapes of ZF's, VGG16's and
// the sample model's first layers and on the pooling and convolution forms
// the bands handle at the edges; and the bands hold less memory.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>
#include <omp.h>

#include "layer_text.h"
#include "network/files/net_definition.h"
#include "network/onednn/dnnl_net.h"
#include "network/onednn/parsed_layer.h"
#include "network/onednn/primitive_sequence.h"
#include "temp_folder.h"
#include "testkit/caffemodel_writer.h"

namespace odp {
namespace {

using testing_support::temp_folder;

struct bands_case {
  std::string name;
  std::vector<int> input;  // N x C x H x W
  std::string layers;
  std::vector<layer_weights> weights;
  std::string output;
  // Leading layers the forced limits band at least (after the ReLUs fold):
  // as many as reach the layer of interest; 0: exactly none.
  std::size_t banded;
};

std::string relu(const std::string& blob) { return layer(blob + "_relu", "ReLU", blob, blob); }
std::string pool(const std::string& name, const std::string& bottom, const std::string& params) {
  return layer(name, "Pooling", bottom, name, "pooling_param { " + params + " }");
}

std::vector<bands_case> bands_cases() {
  std::vector<bands_case> c;
  c.push_back({"zf_conv1_norm1_pool1_conv2", {1, 3, 90, 124},
               conv("conv1", "data", "num_output: 96 kernel_size: 7 stride: 2 pad: 3") + relu("conv1") +
                   layer("norm1", "LRN", "conv1", "norm1", "lrn_param { local_size: 3 alpha: 0.00005 beta: 0.75 }") +
                   pool("pool1", "norm1", "pool: MAX kernel_size: 3 stride: 2 pad: 1") +
                   conv("conv2", "pool1", "num_output: 32 kernel_size: 5 stride: 2 pad: 2") + relu("conv2"),
               {conv_weights("conv1", 96, 3, 7, true, 11), conv_weights("conv2", 32, 96, 5, true, 12)}, "conv2", 3});
  c.push_back({"vgg16_block1_block2", {1, 3, 64, 90},
               conv("conv1_1", "data", "num_output: 64 kernel_size: 3 pad: 1") + relu("conv1_1") +
                   conv("conv1_2", "conv1_1", "num_output: 64 kernel_size: 3 pad: 1") + relu("conv1_2") +
                   pool("pool1", "conv1_2", "pool: MAX kernel_size: 2 stride: 2") +
                   conv("conv2_1", "pool1", "num_output: 32 kernel_size: 3 pad: 1") + relu("conv2_1") +
                   pool("pool2", "conv2_1", "pool: MAX kernel_size: 3 stride: 2 pad: 1"),
               {conv_weights("conv1_1", 64, 3, 3, true, 21), conv_weights("conv1_2", 64, 64, 3, true, 22),
                conv_weights("conv2_1", 32, 64, 3, true, 23)},
               "pool2", 3});
  c.push_back({"sample_conv1_to_conv3", {1, 3, 61, 83},
               conv("conv1", "data", "num_output: 16 kernel_size: 3 pad: 1 stride: 2") + relu("conv1") +
                   conv("conv2", "conv1", "num_output: 32 kernel_size: 3 pad: 1 stride: 2") + relu("conv2") +
                   conv("conv3", "conv2", "num_output: 64 kernel_size: 3 pad: 1 stride: 2") + relu("conv3"),
               {conv_weights("conv1", 16, 3, 3, true, 31), conv_weights("conv2", 32, 16, 3, true, 32),
                conv_weights("conv3", 64, 32, 3, true, 33)},
               "conv3", 2});
  // 30 rows pooled 3 / 2 / 1: 16 rows, the last window two rows past the
  // input (one past the padding), which Caffe's divisor leaves out.
  c.push_back({"average_pooling_ceil_past_the_padding", {1, 3, 30, 34},
               conv("c", "data", "num_output: 16 kernel_size: 3 pad: 1") +
                   pool("p", "c", "pool: AVE kernel_size: 3 stride: 2 pad: 1") +
                   conv("d", "p", "num_output: 16 kernel_size: 1"),
               {conv_weights("c", 16, 3, 3, true, 41), conv_weights("d", 16, 16, 1, false, 42)}, "d", 2});
  c.push_back({"average_pooling_unpadded_ceil", {1, 3, 30, 33},
               conv("c", "data", "num_output: 16 kernel_size: 3 pad: 1") +
                   pool("p", "c", "pool: AVE kernel_size: 3 stride: 2") + conv("d", "p", "num_output: 8 kernel_size: 1"),
               {conv_weights("c", 16, 3, 3, false, 43), conv_weights("d", 8, 16, 1, true, 44)}, "d", 2});
  // A ReLU of its own (not in place: not folded into the convolution).
  c.push_back({"leaky_relu_of_its_own_then_max_pooling", {1, 3, 40, 31},
               conv("c", "data", "num_output: 16 kernel_size: 3 pad: 1") +
                   layer("r", "ReLU", "c", "r", "relu_param { negative_slope: 0.1 }") +
                   pool("p", "r", "pool: MAX kernel_size: 3 stride: 2") +
                   conv("d", "p", "num_output: 16 kernel_size: 3"),
               {conv_weights("c", 16, 3, 3, true, 45), conv_weights("d", 16, 16, 3, true, 46)}, "d", 3});
  c.push_back({"dilated_convolution_then_pooling", {1, 4, 37, 29},
               conv("c", "data", "num_output: 16 kernel_size: 3 pad: 2 dilation: 2") + relu("c") +
                   pool("p", "c", "pool: MAX kernel_size: 2 stride: 2") + conv("d", "p", "num_output: 16 kernel_size: 3 pad: 1"),
               {conv_weights("c", 16, 4, 3, true, 47), conv_weights("d", 16, 16, 3, true, 48)}, "d", 2});
  // A value read twice ends the chain there: here at its first layer.
  c.push_back({"output_read_twice_is_not_banded", {1, 3, 40, 30},
               conv("c", "data", "num_output: 16 kernel_size: 3 pad: 1") +
                   pool("p", "c", "pool: MAX kernel_size: 2 stride: 2") +
                   pool("q", "c", "pool: AVE kernel_size: 2 stride: 2") + layer("cat", "Concat", "p,q", "cat"),
               {conv_weights("c", 16, 3, 3, true, 49)}, "cat", 0});
  return c;
}

std::vector<onednn::parsed_layer> load_layers(const bands_case& bc, const temp_folder& tmp) {
  const std::string def = fmt::format(
      "name: \"bands\"\ninput: \"data\"\ninput_shape {{ dim: {} dim: {} dim: {} dim: {} }}\n{}", bc.input[0],
      bc.input[1], bc.input[2], bc.input[3], bc.layers);
  const std::string proto = (tmp.path() / "b.prototxt").string(), model = (tmp.path() / "b.caffemodel").string();
  std::ofstream(proto) << def;
  write_caffemodel(model, "bands", bc.weights);
  cv::dnn::Net cvnet = cv::dnn::readNetFromCaffe(proto, model);
  std::vector<onednn::parsed_layer> layers;
  for (const auto& d : scan_net_definition(def, proto).layers) {
    const onednn::read_result r = onednn::read_parsed_layer(d, cvnet.getLayer(d.name));
    if (!r.layer) throw std::runtime_error("layer " + d.name + ": " + r.unsupported->detail);
    layers.push_back(*r.layer);
  }
  return layers;
}

// Bands of a few rows each: every layer meets the top, the middle and the
// bottom band shapes.
onednn::band_limits forced() {
  onednn::band_limits l;
  l.min_saving = 0;
  l.max_extra_work = 10;
  l.max_bands = 64;
  l.peak_step = 1;
  l.min_work_per_thread = 0;
  l.max_extra_work_threaded = 10;
  l.threaded = true;
  return l;
}

onednn::band_limits off() {
  onednn::band_limits l;
  l.enabled = false;
  return l;
}

bool same_bits(const cv::Mat& a, const cv::Mat& b) {
  return cv::dnn::shape(a) == cv::dnn::shape(b) && a.type() == b.type() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

struct BandsCase : ::testing::TestWithParam<std::tuple<bands_case, network_precision>> {};

TEST_P(BandsCase, GivesTheWholeLayersBitsOnEveryThreadCount) {
  const auto& [bc, precision] = GetParam();
  if (precision == network_precision::bf16 && !onednn::processor_has_bf16())
    GTEST_SKIP() << "no AVX512_BF16 on this processor";
  temp_folder tmp;
  const std::vector<onednn::parsed_layer> layers = load_layers(bc, tmp);
  cv::Mat input(bc.input, CV_32F);
  cv::RNG(5).fill(input, cv::RNG::UNIFORM, -1.0, 1.0);
  const int threads = omp_get_max_threads();
  for (int t : {1, std::min(4, threads)}) {
    SCOPED_TRACE(fmt::format("{} threads", t));
    omp_set_num_threads(t);
    onednn::primitive_sequence whole(layers, "data", {bc.output}, precision);
    whole.set_band_limits(off());
    onednn::primitive_sequence banded(layers, "data", {bc.output}, precision);
    banded.set_band_limits(forced());
    const cv::Mat want = whole.run(input).at(0).clone();
    EXPECT_EQ(whole.last_banded_layers(), 0u);
    // Twice: the second pass on the kept instance.
    for (int pass = 0; pass < 2; ++pass) {
      const cv::Mat got = banded.run(input).at(0);
      if (bc.banded == 0) {
        EXPECT_EQ(banded.last_banded_layers(), 0u) << "pass " << pass;
      } else {
        EXPECT_GE(banded.last_banded_layers(), bc.banded) << "pass " << pass;
      }
      EXPECT_TRUE(same_bits(got, want)) << "pass " << pass << ": largest difference "
                                        << cv::norm(got, want, cv::NORM_INF);
    }
    // The same again on another input size (other bands).
    cv::Mat taller({bc.input[0], bc.input[1], bc.input[2] + 7, bc.input[3]}, CV_32F);
    cv::RNG(6).fill(taller, cv::RNG::UNIFORM, -1.0, 1.0);
    const cv::Mat want2 = whole.run(taller).at(0).clone();
    EXPECT_TRUE(same_bits(banded.run(taller).at(0), want2));
  }
  omp_set_num_threads(threads);
}

INSTANTIATE_TEST_SUITE_P(Shapes, BandsCase,
                         ::testing::Combine(::testing::ValuesIn(bands_cases()),
                                            ::testing::Values(network_precision::fp32, network_precision::bf16)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == network_precision::bf16 ? "_bf16" : "_fp32");
                         });

// ZF's first layers on a 600 x 800 input under the default rule: on one
// thread (a worker of a parallel run) banded, the same bits, and the
// instance's activation memory well under the whole layers' (conv1's
// output alone is 46 MB in fp32); on eight run whole.
TEST(BandsDefaultRule, ZfAt600By800BandsItsFirstLayersOnOneThreadInLessMemory) {
  bands_case big = bands_cases().front();
  big.input = {1, 3, 600, 800};
  temp_folder tmp;
  const std::vector<onednn::parsed_layer> layers = load_layers(big, tmp);
  cv::Mat input(big.input, CV_32F);
  cv::RNG(7).fill(input, cv::RNG::UNIFORM, -1.0, 1.0);
  const int threads = omp_get_max_threads();
  for (int t : {1, 8}) {
    omp_set_num_threads(t);
    for (network_precision p : {network_precision::fp32, network_precision::bf16}) {
      if (p == network_precision::bf16 && !onednn::processor_has_bf16()) continue;
      SCOPED_TRACE(fmt::format("{} on {} threads", p == network_precision::bf16 ? "bf16" : "fp32", t));
      onednn::primitive_sequence whole(layers, "data", {big.output}, p);
      whole.set_band_limits(off());
      onednn::primitive_sequence banded(layers, "data", {big.output}, p);
      const cv::Mat want = whole.run(input).at(0).clone();
      EXPECT_TRUE(same_bits(banded.run(input).at(0), want));
      if (t == 1) {
        EXPECT_GE(banded.last_banded_layers(), 3u);
        EXPECT_LT(banded.activation_bytes() * 2, whole.activation_bytes())
            << banded.activation_bytes() << " against " << whole.activation_bytes();
      } else {
        EXPECT_EQ(banded.last_banded_layers(), 0u);
      }
    }
  }
  omp_set_num_threads(threads);
}

// Buffers reused by liveness: a value larger than every free buffer takes
// the largest free one, grown, instead of a buffer of its own. Four
// convolutions of 16, 32, 64 and 128 channels on 8 x 8, c4 then copied into
// plain layout: at most two values live at once, the largest pair c4 and
// its copy (256 channel planes), beside at most the input's reordered copy
// (16); a new buffer for every value larger than those free would hold
// 16 + 32 + 64 + 128 + 128.
TEST(SequenceBuffers, AValueLargerThanEveryFreeBufferGrowsOneInsteadOfAddingOne) {
  bands_case growing{"growing", {1, 3, 8, 8},
                     conv("c1", "data", "num_output: 16 kernel_size: 3 pad: 1") +
                         conv("c2", "c1", "num_output: 32 kernel_size: 3 pad: 1") +
                         conv("c3", "c2", "num_output: 64 kernel_size: 3 pad: 1") +
                         conv("c4", "c3", "num_output: 128 kernel_size: 3 pad: 1"),
                     {conv_weights("c1", 16, 3, 3, true, 51), conv_weights("c2", 32, 16, 3, true, 52),
                      conv_weights("c3", 64, 32, 3, true, 53), conv_weights("c4", 128, 64, 3, true, 54)},
                     "c4", 0};
  temp_folder tmp;
  onednn::primitive_sequence sequence(load_layers(growing, tmp), "data", {"c4"});
  cv::Mat input(growing.input, CV_32F);
  cv::RNG(8).fill(input, cv::RNG::UNIFORM, -1.0, 1.0);
  sequence.run(input);
  const std::size_t plane = 8 * 8 * sizeof(float);
  const std::size_t peak = 2 * 128 * plane, input_copy = 16 * plane, each_its_own = (16 + 32 + 64 + 2 * 128) * plane;
  EXPECT_GE(sequence.activation_bytes(), peak);
  EXPECT_LE(sequence.activation_bytes(), peak + input_copy);
  EXPECT_LT(sequence.activation_bytes(), each_its_own);
}

}  // namespace
}  // namespace odp
