// The oneDNN back end against OpenCV's: single layers of every kind and
// parameter form on the same input, whole generated networks and the sample
// model end to end, and the choice of back end.
#include <gtest/gtest.h>

#include <set>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>
#include <opencv2/imgcodecs.hpp>

#include "case_name.h"
#include "log_capture.h"
#include "network/caffe_net.h"
#include "layer_text.h"
#include "network/regions/cpu_nms.h"
#include "network/im_detect.h"
#include "network/files/net_definition.h"
#include "network/onednn/primitive_sequence.h"
#include "network/onednn/parsed_layer.h"
#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/dnnl_net.h"
#include "network/regions/proposal_layer.h"
#include "pipeline/filter_result.h"
#include "postprocess/cal_iou.h"
#include "temp_folder.h"
#include "testkit/caffemodel_writer.h"
#include "testkit/classic_net.h"
#include <od_pred/yaml_model_config.h>

namespace odp {
namespace {

namespace fs = std::filesystem;
using testing_support::temp_folder;

// ---------------------------------------------------------------- one layer

struct layer_case {
  // Doubles as the GoogleTest parameter name, so it has to be unique in the list and made of
  // letters, digits and underscores. OnednnManyShapes, OnednnRowStep and the bf16 second-shape
  // test also look cases up by it, so renaming a case means changing those lists too.
  std::string name;
  // Four entries are required: load_layer_case writes entries 0 to 3 into the input declaration
  // and makes the random input of the same shape.
  std::vector<int> input;       // N x C x H x W
  std::string layers;           // the layers' text, reading "data"
  // Matched to the layers by name and type. A layer without learned values, such as ReLU or
  // Pooling, has no entry here.
  std::vector<layer_weights> weights;
  // Need not be the last blob written: a Slice case can name its middle top. When layers write a
  // blob in place, the value compared is the one after the last of them.
  std::string output;           // the blob compared
};

// Caffe's BatchNorm keeps three blobs: the mean, the variance and a one-element factor by which
// both are divided, here 1. The variance is drawn from 0.5 to 2, so its square root exists and the
// division stays moderate. Both `seed` and `seed + 1` are used up by a call.
layer_weights batch_norm_weights(const std::string& name, int c, unsigned seed) {
  weight_blob var = random_blob({c}, seed + 1, 0.5, 2.0);
  return {name, "BatchNorm", {random_blob({c}, seed), var, weight_blob{{1}, {1.0f}}}};
}

// Builds the whole list anew on every call. The fp32 and bf16 suites run all of it; the other
// suites call it again and pick cases by name. A case added here therefore has to hold in bf16
// too, within the wider bound of that suite.
std::vector<layer_case> layer_cases() {
  std::vector<layer_case> c;
  c.push_back({"conv_3x3_pad_1_odd_sizes", {1, 5, 13, 17},
               conv("c", "data", "num_output: 7 kernel_size: 3 pad: 1"), {conv_weights("c", 7, 5, 3, 3, true, 1)}, "c"});
  // With two groups a filter sees 6 / 2 = 3 of the input channels, hence weights of 4 x 3 x 5 x 3.
  // The output is (15 - 5) / 2 + 1 = 6 high and (11 - 3) / 2 + 1 = 5 wide, so swapped kernel sides
  // would change the shape.
  c.push_back({"conv_groups_stride_2_rectangular_kernel", {1, 6, 15, 11},
               conv("c", "data", "num_output: 4 kernel_h: 5 kernel_w: 3 stride: 2 group: 2"),
               {conv_weights("c", 4, 3, 5, 3, true, 2)}, "c"});
  // A dilated kernel of 3 spans 2 x (3 - 1) + 1 = 5 values, so a padding of 2 keeps the size at 19
  // x 14. Caffe counts the step between kernel values (2) where oneDNN counts the gap (1), a
  // difference that a plain convolution does not show.
  c.push_back({"conv_dilation_2_no_bias", {1, 3, 19, 14},
               conv("c", "data", "num_output: 8 kernel_size: 3 dilation: 2 pad: 2 bias_term: false"),
               {conv_weights("c", 8, 3, 3, 3, false, 3)}, "c"});
  // Height: (12 + 2 - 3) / 2 rounded down, plus 1, is 6; width: (15 - 3) / 3 + 1 is 5. Exchanging
  // the axes would give 4 x 8, so the shape check alone notices it.
  c.push_back({"conv_stride_h_w_pad_h_w", {1, 4, 12, 15},
               conv("c", "data", "num_output: 16 kernel_size: 3 stride_h: 2 stride_w: 3 pad_h: 1 pad_w: 0"),
               {conv_weights("c", 16, 4, 3, 3, true, 4)}, "c"});
  // One group per channel: 16 / 16 = 1 input channel for a filter, which is the second dimension
  // of the weights.
  c.push_back({"conv_depthwise", {1, 16, 9, 9},
               conv("c", "data", "num_output: 16 kernel_size: 3 pad: 1 group: 16"),
               {conv_weights("c", 16, 1, 3, 3, true, 5)}, "c"});
  // Two layers write the blob "c". The comparison is with the value after the ReLU, since the
  // producer looked up for a blob is the last layer that writes it.
  c.push_back({"conv_then_relu_in_place", {1, 3, 11, 13},
               conv("c", "data", "num_output: 32 kernel_size: 3 pad: 1") + layer("r", "ReLU", "c", "c"),
               {conv_weights("c", 32, 3, 3, 3, true, 6)}, "c"});
  c.push_back({"conv_then_leaky_relu", {1, 3, 11, 13},
               conv("c", "data", "num_output: 32 kernel_size: 3 pad: 1") +
                   layer("r", "ReLU", "c", "c", "relu_param { negative_slope: 0.1 }"),
               {conv_weights("c", 32, 3, 3, 3, true, 7)}, "c"});
  c.push_back({"relu_not_in_place_with_slope", {1, 3, 7, 9},
               layer("r", "ReLU", "data", "r", "relu_param { negative_slope: 0.25 }"), {}, "r"});
  c.push_back({"max_pool_3x3_stride_2_pad_1_ceil", {1, 5, 13, 17},
               layer("p", "Pooling", "data", "p", "pooling_param { pool: MAX kernel_size: 3 stride: 2 pad: 1 }"), {}, "p"});
  // Caffe rounds the number of windows up: (13 - 2) / 2 = 5.5 becomes 6, plus 1 is 7 rows. The
  // seventh window starts at row 12 and has only that one row to read. The width does the same: 9
  // columns, the last one starting at 16.
  c.push_back({"max_pool_2x2_stride_2_partial_last_window", {1, 3, 13, 17},
               layer("p", "Pooling", "data", "p", "pooling_param { pool: MAX kernel_size: 2 stride: 2 }"), {}, "p"});
  // Rounding up gives (4 + 4 - 3) / 2 = 2.5, so 3, plus 1 is 4 windows. The fourth would start at
  // 3 x 2 = 6 of the padded input, which is not before 4 + 2 = 6, so Caffe drops it and 3 x 3
  // values remain.
  c.push_back({"max_pool_last_window_starting_in_the_padding_dropped", {1, 2, 4, 4},
               layer("p", "Pooling", "data", "p", "pooling_param { pool: MAX kernel_size: 3 stride: 2 pad: 2 }"), {}, "p"});
  // The width of 16 gives (16 - 3) / 2 = 6.5, rounded up to 7, plus 1 is 8 windows. The last one
  // starts at column 14 and holds two columns, so its mean is over 3 x 2 = 6 values and not over
  // 9.
  c.push_back({"ave_pool_3x3_stride_2_ceil", {1, 4, 13, 16},
               layer("p", "Pooling", "data", "p", "pooling_param { pool: AVE kernel_size: 3 stride: 2 }"), {}, "p"});
  // Padded averages: Caffe divides by the window clipped to the padded
  // input. Windows inside the padding, windows that ceil rounding carries
  // past it (height 14 here, both axes below), a last window dropped.
  c.push_back({"ave_pool_3x3_stride_2_pad_1_windows_inside_the_padding", {1, 4, 13, 17},
               layer("p", "Pooling", "data", "p", "pooling_param { pool: AVE kernel_size: 3 stride: 2 pad: 1 }"), {}, "p"});
  // Height: (14 + 2 - 3) / 2 = 6.5 gives 8 windows. The last starts at row 7 x 2 - 1 = 13 and
  // would end at 16, but the padded input ends at 15. It is divided by 2 rows x 3 columns = 6,
  // although just one of those rows holds input.
  c.push_back({"ave_pool_3x3_stride_2_pad_1_ceil_past_the_padding", {1, 4, 14, 13},
               layer("p", "Pooling", "data", "p", "pooling_param { pool: AVE kernel_size: 3 stride: 2 pad: 1 }"), {}, "p"});
  // Height 11 gives 5 windows, the last from row 4 x 3 - 2 = 10 up to the padded end 13: 3 rows
  // counted, one of them real. Width 12 gives 5 as well, the last from 10 to 14: 4 columns
  // counted. The corner is thus divided by 12 instead of 25.
  c.push_back({"ave_pool_5x5_stride_3_pad_2_ceil_past_the_padding_odd_sizes", {1, 3, 11, 12},
               layer("p", "Pooling", "data", "p", "pooling_param { pool: AVE kernel_size: 5 stride: 3 pad: 2 }"), {}, "p"});
  // Height: (7 + 2 - 2) / 2 = 3.5 gives 5 windows, of which the fifth starts at 8 = 7 + 1 and is
  // dropped, leaving 4. Width 9 goes from 6 to 5 in the same way.
  c.push_back({"ave_pool_2x2_stride_2_pad_1_last_window_dropped", {1, 3, 7, 9},
               layer("p", "Pooling", "data", "p", "pooling_param { pool: AVE kernel_size: 2 stride: 2 pad: 1 }"), {}, "p"});
  // The top left window covers rows and columns -2 to 0, so one real value is divided by 9:
  // padding inside the padded bounds counts in the divisor. The output grows to 8 x 9.
  c.push_back({"ave_pool_3x3_stride_1_pad_2", {1, 3, 6, 7},
               layer("p", "Pooling", "data", "p", "pooling_param { pool: AVE kernel_size: 3 stride: 1 pad: 2 }"), {}, "p"});
  // The height divides evenly: (9 + 2 - 3) / 2 + 1 = 5. The width, (9 - 2) / 2 = 3.5, is rounded
  // up to 5 windows, the last holding column 8 alone. The divisor there has a width of 1, as no
  // padding lies beyond it.
  c.push_back({"ave_pool_padded_height_ceil_on_the_unpadded_width", {1, 4, 9, 9},
               layer("p", "Pooling", "data", "p",
                     "pooling_param { pool: AVE kernel_h: 3 kernel_w: 2 stride: 2 pad_h: 1 pad_w: 0 }"),
               {}, "p"});
  // Padded, the kernel smaller than the stride: the last window may end
  // before the input does (both axes of 2 at 3), or reach past the padding
  // (height 12 of 3 at 4).
  c.push_back({"max_pool_2x2_stride_3_pad_1", {1, 3, 11, 13},
               layer("p", "Pooling", "data", "p", "pooling_param { pool: MAX kernel_size: 2 stride: 3 pad: 1 }"), {}, "p"});
  // Rounding up first gives 5 rows and 6 columns of windows, and both last ones start at the end
  // of the padded input and are dropped. Of the 5 columns left, the last covers 11 and 12, so
  // column 13 of the input is read by no window.
  c.push_back({"ave_pool_2x2_stride_3_pad_1", {1, 3, 10, 14},
               layer("p", "Pooling", "data", "p", "pooling_param { pool: AVE kernel_size: 2 stride: 3 pad: 1 }"), {}, "p"});
  // Height: (12 + 2 - 3) / 4 = 2.75 gives 4 windows, the last from row 11 to the padded end 13, so
  // 2 rows count. Width: 3.5 gives 5, but the fifth starts at 16 = 15 + 1 and is dropped, leaving
  // 4.
  c.push_back({"ave_pool_3x3_stride_4_pad_1_ceil_past_the_padding", {1, 2, 12, 15},
               layer("p", "Pooling", "data", "p", "pooling_param { pool: AVE kernel_size: 3 stride: 4 pad: 1 }"), {}, "p"});
  // After a convolution the pooling reads oneDNN's blocked layout (and, in
  // bf16, bfloat16 values).
  c.push_back({"conv_then_ave_pool_ceil_past_the_padding", {1, 3, 14, 13},
               conv("c", "data", "num_output: 16 kernel_size: 3 pad: 1") +
                   layer("p", "Pooling", "c", "p", "pooling_param { pool: AVE kernel_size: 3 stride: 2 pad: 1 }"),
               {conv_weights("c", 16, 3, 3, 3, true, 24)}, "p"});
  // No kernel size is given: it has to come from the input, 7 x 5 here, so that each channel
  // becomes the mean of its 35 values.
  c.push_back({"ave_pool_global", {1, 6, 7, 5},
               layer("p", "Pooling", "data", "p", "pooling_param { pool: AVE global_pooling: true }"), {}, "p"});
  // With 7 channels and a window of 5, the channels at both ends have fewer neighbours (the first
  // has itself and two more), yet alpha is still divided by the full 5.
  c.push_back({"lrn_across_channels", {1, 7, 9, 11},
               layer("n", "LRN", "data", "n", "lrn_param { local_size: 5 alpha: 0.0005 beta: 0.75 }"), {}, "n"});
  c.push_back({"lrn_size_3", {1, 16, 5, 6},
               layer("n", "LRN", "data", "n", "lrn_param { local_size: 3 alpha: 0.01 beta: 0.5 }"), {}, "n"});
  // OpenCV gives Caffe's within-channel formula when alpha is given
  // (its default differs) and, as Caffe, leaves k out of it.
  c.push_back({"lrn_within_channel_size_5", {1, 5, 9, 11},
               layer("n", "LRN", "data", "n", "lrn_param { norm_region: WITHIN_CHANNEL local_size: 5 alpha: 1 beta: 0.75 }"),
               {}, "n"});
  c.push_back({"lrn_within_channel_k_left_out", {1, 4, 6, 5},
               layer("n", "LRN", "data", "n",
                     "lrn_param { norm_region: WITHIN_CHANNEL local_size: 5 alpha: 0.2 beta: 0.5 k: 2 }"),
               {}, "n"});
  c.push_back({"lrn_within_channel_size_3_odd_sizes", {1, 3, 7, 4},
               layer("n", "LRN", "data", "n",
                     "lrn_param { norm_region: WITHIN_CHANNEL local_size: 3 alpha: 0.2 beta: 0.5 }"),
               {}, "n"});
  // The default axis is 1, so the 3 x 5 x 7 = 105 values after it form one input row, and the
  // weights are 10 x 105. The first dimension of 2 gives two output rows, computed apart from each
  // other.
  c.push_back({"inner_product_on_4_axes", {2, 3, 5, 7},
               layer("f", "InnerProduct", "data", "f", "inner_product_param { num_output: 10 }"),
               {{"f", "InnerProduct", {random_blob({10, 105}, 8), random_blob({10}, 9)}}}, "f"});
  c.push_back({"softmax_over_channels", {1, 6, 4, 5}, layer("s", "Softmax", "data", "s"), {}, "s"});
  c.push_back({"dropout_passes_through", {1, 3, 4, 5},
               layer("d", "Dropout", "data", "d", "dropout_param { dropout_ratio: 0.5 }"), {}, "d"});
  // Trained without scale_train, Caffe scales by 1 - ratio at test time.
  c.push_back({"dropout_without_scale_train", {1, 3, 4, 5},
               layer("d", "Dropout", "data", "d", "dropout_param { dropout_ratio: 0.3 scale_train: false }"), {}, "d"});
  // The unpadded convolution turns 6 x 7 into 4 x 5, and its output is then multiplied by 1 - 0.6
  // = 0.4. The scaling thus runs on a computed value and not on the network's input.
  c.push_back({"dropout_without_scale_train_after_a_convolution", {1, 3, 6, 7},
               conv("c", "data", "num_output: 8 kernel_size: 3") +
                   layer("d", "Dropout", "c", "d", "dropout_param { dropout_ratio: 0.6 scale_train: false }"),
               {conv_weights("c", 8, 3, 3, 3, true, 40)}, "d"});
  // The parts have 5 and 16 channels, giving 21. As 5 is no multiple of 8 or 16, the second part
  // starts in the middle of a channel block should the result be stored in a blocked layout.
  c.push_back({"concat_of_two_convolutions", {1, 3, 9, 10},
               conv("a", "data", "num_output: 5 kernel_size: 1") + conv("b", "data", "num_output: 16 kernel_size: 3 pad: 1") +
                   layer("cat", "Concat", "a,b", "cat"),
               {conv_weights("a", 5, 3, 1, 1, true, 10), conv_weights("b", 16, 3, 3, 3, true, 11)}, "cat"});
  // The coefficients follow the order of the bottoms: 0.5 x a - 2 x data. Being different in size
  // and sign, they give another result when exchanged or left out.
  c.push_back({"eltwise_sum_with_coefficients", {1, 16, 6, 7},
               conv("a", "data", "num_output: 16 kernel_size: 1") +
                   layer("e", "Eltwise", "a,data", "e", "eltwise_param { operation: SUM coeff: 0.5 coeff: -2 }"),
               {conv_weights("a", 16, 16, 1, 1, true, 12)}, "e"});
  c.push_back({"eltwise_prod", {1, 16, 6, 7},
               conv("a", "data", "num_output: 16 kernel_size: 1") + layer("e", "Eltwise", "a,data", "e", "eltwise_param { operation: PROD }"),
               {conv_weights("a", 16, 16, 1, 1, true, 13)}, "e"});
  // Three inputs, where oneDNN's binary primitive takes two, so the maximum cannot be had from a
  // single one of those.
  c.push_back({"eltwise_max_of_three", {1, 8, 6, 7},
               conv("a", "data", "num_output: 8 kernel_size: 1") + conv("b", "data", "num_output: 8 kernel_size: 3 pad: 1") +
                   layer("e", "Eltwise", "a,b,data", "e", "eltwise_param { operation: MAX }"),
               {conv_weights("a", 8, 8, 1, 1, true, 14), conv_weights("b", 8, 8, 3, 3, true, 15)}, "e"});
  c.push_back({"residual_sum_and_relu_folded_into_the_convolution", {1, 16, 6, 7},
               conv("a", "data", "num_output: 16 kernel_size: 1") + conv("b", "data", "num_output: 16 kernel_size: 3 pad: 1") +
                   layer("e", "Eltwise", "a,b", "e") + layer("r", "ReLU", "e", "e"),
               {conv_weights("a", 16, 16, 1, 1, true, 24), conv_weights("b", 16, 16, 3, 3, true, 25)}, "e"});
  // "a" is both what the second convolution reads and what is added to its output. Summing into
  // the memory of "a" while the convolution still reads it would change the convolution's input
  // halfway.
  c.push_back({"residual_sum_onto_the_convolutions_own_input", {1, 16, 6, 7},
               conv("a", "data", "num_output: 16 kernel_size: 1") + conv("b", "a", "num_output: 16 kernel_size: 3 pad: 1") +
                   layer("e", "Eltwise", "b,a", "e") + layer("r", "ReLU", "e", "e"),
               {conv_weights("a", 16, 16, 1, 1, true, 26), conv_weights("b", 16, 16, 3, 3, true, 27)}, "e"});
  // With its default parameters the Dropout passes values through, so "d" is "a" under another
  // name. If "e" were accumulated in the memory of "a", the later product would read e x e in
  // place of e x a.
  c.push_back({"residual_sum_onto_a_value_whose_alias_is_read_later", {1, 16, 6, 7},
               conv("a", "data", "num_output: 16 kernel_size: 1") + layer("d", "Dropout", "a", "d") +
                   conv("b", "data", "num_output: 16 kernel_size: 3 pad: 1") + layer("e", "Eltwise", "a,b", "e") +
                   layer("f", "Eltwise", "e,d", "f", "eltwise_param { operation: PROD }"),
               {conv_weights("a", 16, 16, 1, 1, true, 29), conv_weights("b", 16, 16, 3, 3, true, 30)}, "f"});
  // Here the value added is the network's own input, read once more by the product. Overwriting it
  // would spoil that product, and the second run of the test, which passes the same matrix again.
  c.push_back({"residual_sum_onto_the_input_read_later", {1, 16, 6, 7},
               conv("b", "data", "num_output: 16 kernel_size: 3 pad: 1") + layer("e", "Eltwise", "data,b", "e") +
                   layer("f", "Eltwise", "e,data", "f", "eltwise_param { operation: PROD }"),
               {conv_weights("b", 16, 16, 3, 3, true, 28)}, "f"});
  // Both layers are linear per channel, so they can be merged into the weights: w becomes w x
  // scale / sqrt(var + eps). The convolution has no bias of its own, but the subtracted mean and
  // the Scale's bias make one necessary. An eps of 0.001 instead of Caffe's default 0.00001 shows
  // whether the parameter is read.
  c.push_back({"batch_norm_and_scale_folded_into_the_convolution", {1, 3, 10, 9},
               conv("c", "data", "num_output: 16 kernel_size: 3 pad: 1 bias_term: false") +
                   layer("bn", "BatchNorm", "c", "c", "batch_norm_param { use_global_stats: true eps: 0.001 }") +
                   layer("sc", "Scale", "c", "c", "scale_param { bias_term: true }") + layer("r", "ReLU", "c", "c"),
               {conv_weights("c", 16, 3, 3, 3, false, 16), batch_norm_weights("bn", 16, 17),
                {"sc", "Scale", {random_blob({16}, 18), random_blob({16}, 19)}}},
               "c"});
  // No convolution comes before them, so there are no weights to merge into and the two layers
  // have to be computed as layers.
  c.push_back({"batch_norm_and_scale_on_their_own", {1, 5, 6, 8},
               layer("bn", "BatchNorm", "data", "bn", "batch_norm_param { use_global_stats: true }") +
                   layer("sc", "Scale", "bn", "sc", "scale_param { bias_term: true }"),
               {batch_norm_weights("bn", 5, 20), {"sc", "Scale", {random_blob({5}, 21), random_blob({5}, 22)}}},
               "sc"});
  // A dim of 0 copies the input's dimension at that place and -1 takes what is left: 18 x 5 x 7
  // values over 2 x 7 give 45, so the shape is 1 x 2 x 45 x 7. The softmax then works on pairs,
  // value k with value k + 9 of the 18 channels, and the second Reshape restores 1 x 18 x 5 x 7.
  c.push_back({"reshape_softmax_reshape_as_the_proposal_scores", {1, 18, 5, 7},
               layer("r1", "Reshape", "data", "r1", "reshape_param { shape { dim: 0 dim: 2 dim: -1 dim: 0 } }") +
                   layer("s", "Softmax", "r1", "s") +
                   layer("r2", "Reshape", "s", "r2", "reshape_param { shape { dim: 0 dim: 18 dim: -1 dim: 0 } }"),
               {}, "r2"});
  // The result has 16 x 3 x 4 = 192 values in Caffe's order, channel after channel. Taking the
  // memory of a blocked layout as it lies would have the right length and the wrong order.
  c.push_back({"flatten_after_a_convolution", {1, 3, 5, 6},
               conv("c", "data", "num_output: 16 kernel_size: 3") + layer("fl", "Flatten", "c", "fl"),
               {conv_weights("c", 16, 3, 3, 3, true, 23)}, "fl"});
  // Layers on a convolution's output (bfloat16 in bf16).
  c.push_back({"pooling_and_lrn_after_a_convolution", {1, 3, 17, 15},
               conv("c", "data", "num_output: 16 kernel_size: 3 pad: 1") + layer("r", "ReLU", "c", "c") +
                   layer("p", "Pooling", "c", "p", "pooling_param { pool: MAX kernel_size: 3 stride: 2 }") +
                   layer("a", "Pooling", "p", "a", "pooling_param { pool: AVE kernel_size: 2 stride: 2 }") +
                   layer("n", "LRN", "a", "n", "lrn_param { local_size: 5 alpha: 0.0005 beta: 0.75 }"),
               {conv_weights("c", 16, 3, 3, 3, true, 24)}, "n"});
  c.push_back({"batch_norm_and_scale_after_a_convolution_not_in_place", {1, 3, 9, 8},
               conv("c", "data", "num_output: 16 kernel_size: 3 pad: 1") +
                   layer("bn", "BatchNorm", "c", "bn", "batch_norm_param { use_global_stats: true }") +
                   layer("sc", "Scale", "bn", "sc", "scale_param { bias_term: true }"),
               {conv_weights("c", 16, 3, 3, 3, true, 25), batch_norm_weights("bn", 16, 26),
                {"sc", "Scale", {random_blob({16}, 27), random_blob({16}, 28)}}},
               "sc"});
  // The input arrives in plain channel order while the convolution's output may be in a blocked
  // layout, so the two parts have to be brought to one layout before they are joined.
  c.push_back({"concat_of_the_input_and_a_convolution", {1, 16, 7, 9},
               conv("a", "data", "num_output: 16 kernel_size: 3 pad: 1") + layer("cat", "Concat", "data,a", "cat"),
               {conv_weights("a", 16, 16, 3, 3, true, 29)}, "cat"});
  // The second convolution gives (12 - 3) / 2 rounded down, plus 1, so 5 rows, and (11 - 3) / 2 +
  // 1 = 5 columns. The inner product therefore has 32 x 5 x 5 = 800 inputs, and its weights expect
  // them in Caffe's channel, row, column order.
  c.push_back({"two_convolutions_then_an_inner_product", {1, 3, 12, 11},
               conv("c1", "data", "num_output: 16 kernel_size: 3 pad: 1") + layer("r1", "ReLU", "c1", "c1") +
                   conv("c2", "c1", "num_output: 32 kernel_size: 3 stride: 2") +
                   layer("f", "InnerProduct", "c2", "f", "inner_product_param { num_output: 12 }"),
               {conv_weights("c1", 16, 3, 3, 3, true, 30), conv_weights("c2", 32, 16, 3, 3, true, 31),
                {"f", "InnerProduct", {random_blob({12, 32 * 5 * 5}, 32), random_blob({12}, 33)}}},
               "f"});
  c.push_back({"softmax_after_a_convolution", {1, 8, 6, 7},
               conv("c", "data", "num_output: 6 kernel_size: 1") + layer("s", "Softmax", "c", "s"),
               {conv_weights("c", 6, 8, 1, 1, true, 34)}, "s"});
  // Axes other than the first value axis, two regions (axis 0) of them.
  c.push_back({"inner_product_axis_2", {2, 3, 4, 5},
               layer("f", "InnerProduct", "data", "f", "inner_product_param { num_output: 6 axis: 2 }"),
               {{"f", "InnerProduct", {random_blob({6, 20}, 45), random_blob({6}, 46)}}}, "f"});
  // A negative axis counts from the end: -1 is the axis of 5, so the weights are 7 x 5 and the
  // output is 2 x 3 x 4 x 7.
  c.push_back({"inner_product_axis_minus_1", {2, 3, 4, 5},
               layer("f", "InnerProduct", "data", "f", "inner_product_param { num_output: 7 axis: -1 }"),
               {{"f", "InnerProduct", {random_blob({7, 5}, 47), random_blob({7}, 48)}}}, "f"});
  // Axes 2 and 3 are joined, giving 2 x 6 x 20. The result has three axes, which the shape
  // comparison checks along with the values.
  c.push_back({"flatten_axis_2", {2, 6, 4, 5}, layer("fl", "Flatten", "data", "fl", "flatten_param { axis: 2 }"),
               {}, "fl"});
  // `end_axis` is included in the range: 6 x 4 = 24, so the output is 2 x 24 x 5.
  c.push_back({"flatten_axes_1_to_2", {2, 6, 4, 5},
               layer("fl", "Flatten", "data", "fl", "flatten_param { axis: 1 end_axis: 2 }"), {}, "fl"});
  // Only the axis of 6 is replaced, by 2 and the inferred 3. The output is 2 x 2 x 3 x 4 x 5: five
  // axes, one more than the input had.
  c.push_back({"reshape_axis_1_num_axes_1", {2, 6, 4, 5},
               layer("r", "Reshape", "data", "r", "reshape_param { axis: 1 num_axes: 1 shape { dim: 2 dim: -1 } }"),
               {}, "r"});
  // Without `num_axes` everything from axis 2 on is replaced, so 4 x 5 becomes 20 and the output
  // is 2 x 6 x 20.
  c.push_back({"reshape_axis_2", {2, 6, 4, 5},
               layer("r", "Reshape", "data", "r", "reshape_param { axis: 2 shape { dim: -1 } }"), {}, "r"});
  // The helper `layer` takes one top, so the second is passed with the parameter text. Both tops
  // equal the input and the sum is twice its value.
  c.push_back({"split_then_sum_of_its_tops", {1, 3, 5, 6},
               layer("sp", "Split", "data", "a", "top: \"b\"") + layer("s", "Eltwise", "a,b", "s"), {}, "s"});
  // The ReLU reads one top and the Concat reads the other as it was. If the tops share memory and
  // the ReLU worked in it, the negative values of "b" would be gone.
  c.push_back({"split_of_a_convolution_into_two", {1, 3, 7, 6},
               conv("c", "data", "num_output: 8 kernel_size: 3") + layer("sp", "Split", "c", "a", "top: \"b\"") +
                   layer("r", "ReLU", "a", "r") + layer("cat", "Concat", "r,b", "cat"),
               {conv_weights("c", 8, 3, 3, 3, true, 49)}, "cat"});
  // The points cut 7 channels into 0 to 1, 2 to 3 and 4 to 6. The first two parts have the same
  // size, so they can be multiplied; the third is read by no layer.
  c.push_back({"slice_channels_at_points", {1, 7, 4, 5},
               layer("sl", "Slice", "data", "a", "top: \"b\" top: \"c\" slice_param { axis: 1 slice_point: 2 slice_point: 4 }") +
                   layer("s", "Eltwise", "a,b", "s", "eltwise_param { operation: PROD }"), {}, "s"});
  // Without points the 10 rows are split evenly, 5 for each top. The parts are joined along the
  // width in reverse order, so the output is 8 channels of 5 x 14 with the lower half on the left.
  c.push_back({"slice_height_in_equal_parts_after_a_convolution", {1, 3, 10, 7},
               conv("c", "data", "num_output: 8 kernel_size: 3 pad: 1") +
                   layer("sl", "Slice", "c", "a", "top: \"b\" slice_param { axis: 2 }") +
                   layer("cat", "Concat", "b,a", "cat", "concat_param { axis: 3 }"),
               {conv_weights("c", 8, 3, 3, 3, true, 50)}, "cat"});
  // The pooling serves as the size to crop to: 6 x 7, from rounding (11 - 2) / 2 and (13 - 2) / 2
  // up. The result is rows 1 to 6 and columns 3 to 9 of the input; the axes before axis 2 stay
  // whole.
  c.push_back({"crop_to_a_smaller_blob_with_offsets", {1, 4, 11, 13},
               layer("p", "Pooling", "data", "p", "pooling_param { pool: MAX kernel_size: 2 stride: 2 }") +
                   layer("cr", "Crop", "data,p", "cr", "crop_param { axis: 2 offset: 1 offset: 3 }"), {}, "cr"});
  // A single offset counts for every axis from 1 on. The convolution gives 8 x 7 x 7 and the
  // pooling 6 x 5 x 5, so channels 1 to 6, rows 1 to 5 and columns 1 to 5 are kept.
  c.push_back({"crop_a_convolution_one_offset_from_axis_1", {1, 6, 9, 9},
               conv("c", "data", "num_output: 8 kernel_size: 3") +
                   layer("p", "Pooling", "data", "p", "pooling_param { pool: MAX kernel_size: 2 stride: 2 }") +
                   layer("cr", "Crop", "c,p", "cr", "crop_param { axis: 1 offset: 1 }"),
               {conv_weights("c", 8, 6, 3, 3, true, 51)}, "cr"});
  // Deconvolution: PVANet's bilinear upsampling (one group per channel,
  // no bias), and learned kernels with groups, bias and odd strides.
  c.push_back({"deconv_bilinear_upsampling_by_2", {1, 6, 7, 9},
               layer("up", "Deconvolution", "data", "up",
                     "convolution_param { num_output: 6 kernel_size: 4 stride: 2 pad: 1 group: 6 bias_term: false }"),
               {{"up", "Deconvolution", {bilinear_upsampling_weights(6, 4)}}}, "up"});
  // An axis of n values becomes 2 x (n - 1) + 4 - 2 = 2n, so 6 x 5 is upsampled to 12 x 10.
  c.push_back({"deconv_bilinear_after_a_convolution", {1, 3, 6, 5},
               conv("c", "data", "num_output: 16 kernel_size: 3 pad: 1") +
                   layer("up", "Deconvolution", "c", "up",
                         "convolution_param { num_output: 16 kernel_size: 4 stride: 2 pad: 1 group: 16 bias_term: false }"),
               {conv_weights("c", 16, 3, 3, 3, true, 52), {"up", "Deconvolution", {bilinear_upsampling_weights(16, 4)}}}, "up"});
  // Caffe stores a deconvolution's weights with the input channels first: 4 inputs, then 6 / 2 = 3
  // outputs per group, then 3 x 5. The output is 3 x 4 + 3 = 15 high and 3 x 5 + 5 - 4 = 16 wide.
  c.push_back({"deconv_groups_of_two_with_bias_stride_3", {1, 4, 5, 6},
               layer("up", "Deconvolution", "data", "up",
                     "convolution_param { num_output: 6 kernel_h: 3 kernel_w: 5 stride: 3 pad_h: 0 pad_w: 2 group: 2 }"),
               {{"up", "Deconvolution", {random_blob({4, 3, 3, 5}, 53), random_blob({6}, 54)}}}, "up"});
  // Three input and five output channels: unequal numbers, so reading the weights in a
  // convolution's order (outputs first) would not fit the declared sizes.
  c.push_back({"deconv_no_groups", {1, 3, 5, 4},
               layer("up", "Deconvolution", "data", "up", "convolution_param { num_output: 5 kernel_size: 3 stride: 2 pad: 1 }"),
               {{"up", "Deconvolution", {random_blob({3, 5, 3, 3}, 55), random_blob({5}, 56)}}}, "up"});
  // Slice and Crop on their own, two regions (axis 0) of them: the middle
  // slice of three, the second of two, a crop to a part sliced off the
  // input. (OpenCV's Slice in equal parts and its Split make only the tops
  // read.)
  c.push_back({"slice_channels_alone_middle_top", {2, 7, 4, 5},
               layer("sl", "Slice", "data", "a", "top: \"b\" top: \"c\" slice_param { axis: 1 slice_point: 2 slice_point: 4 }"),
               {}, "b"});
  // Axis -1 is the width, so "b" holds columns 2 to 5 of every row. Such a part is not one stretch
  // of memory and has to be copied or read row by row.
  c.push_back({"slice_width_at_a_point_alone", {2, 3, 4, 6},
               layer("sl", "Slice", "data", "a", "top: \"b\" slice_param { axis: -1 slice_point: 2 }"), {}, "b"});
  // Two slices make a blob of 5 x 7, of which the Crop uses only the size. It cuts rows 2 to 6 and
  // columns 4 to 10 out of the input, for both entries of axis 0.
  c.push_back({"crop_to_a_slice_of_the_input", {2, 4, 11, 13},
               layer("s1", "Slice", "data", "h5", "top: \"h6\" slice_param { axis: 2 slice_point: 5 }") +
                   layer("s2", "Slice", "h5", "w7", "top: \"w6\" slice_param { axis: 3 slice_point: 7 }") +
                   layer("cr", "Crop", "data,w7", "cr", "crop_param { axis: 2 offset: 2 offset: 4 }"),
               {}, "cr"});
  // The parts are channel 0, channels 1 to 3 and channels 4 to 5. Joined as c, a, b the channels
  // come out as 4, 5, 0, 1, 2, 3, so ignoring the order of the bottoms would be noticed.
  c.push_back({"concat_of_slices_in_another_order", {2, 6, 3, 4},
               layer("sl", "Slice", "data", "a", "top: \"b\" top: \"c\" slice_param { axis: 1 slice_point: 1 slice_point: 4 }") +
                   layer("cat", "Concat", "c,a,b", "cat"),
               {}, "cat"});
  // The output is 2 + 6 + 4 = 12 wide: columns 4 and 5, the whole input, then columns 0 to 3. The
  // negative axis of the Concat is the same axis 3 that the Slice names.
  c.push_back({"concat_of_slices_along_the_width", {2, 3, 4, 6},
               layer("sl", "Slice", "data", "a", "top: \"b\" slice_param { axis: 3 slice_point: 4 }") +
                   layer("cat", "Concat", "b,data,a", "cat", "concat_param { axis: -1 }"),
               {}, "cat"});
  // Element-wise activations (inputs in [-2, 2]).
  c.push_back({"power_negation", {1, 3, 5, 6}, layer("p", "Power", "data", "p", "power_param { scale: -1 }"), {}, "p"});
  // The formula is (shift + scale x)^power. Inputs from -2 to 2 give bases from 0.5 to 2.5, so the
  // broken power is not taken of a negative number, which would give NaN.
  c.push_back({"power_scale_shift_raise", {1, 3, 5, 6},
               layer("p", "Power", "data", "p", "power_param { power: 1.5 scale: 0.5 shift: 1.5 }"), {}, "p"});
  c.push_back({"power_square", {1, 3, 5, 6}, layer("p", "Power", "data", "p", "power_param { power: 2 }"), {}, "p"});
  // With no parameters the defaults apply: power 1, scale 1 and shift 0, so the input comes
  // through unchanged.
  c.push_back({"power_identity", {1, 3, 5, 6}, layer("p", "Power", "data", "p"), {}, "p"});
  c.push_back({"elu_alpha", {1, 3, 5, 6}, layer("e", "ELU", "data", "e", "elu_param { alpha: 0.7 }"), {}, "e"});
  c.push_back({"elu_default", {1, 3, 5, 6}, layer("e", "ELU", "data", "e"), {}, "e"});
  c.push_back({"sigmoid", {1, 3, 5, 6}, layer("s", "Sigmoid", "data", "s"), {}, "s"});
  c.push_back({"tanh", {1, 3, 5, 6}, layer("t", "TanH", "data", "t"), {}, "t"});
  c.push_back({"prelu_per_channel", {1, 4, 5, 6}, layer("p", "PReLU", "data", "p"),
               {{"p", "PReLU", {random_blob({4}, 41)}}}, "p"});
  // One slope for all four channels, so the weight blob has a single value where the case above
  // has one per channel.
  c.push_back({"prelu_channel_shared", {1, 4, 5, 6},
               layer("p", "PReLU", "data", "p", "prelu_param { channel_shared: true }"),
               {{"p", "PReLU", {random_blob({1}, 42)}}}, "p"});
  // The same on a convolution's output (bfloat16 in bf16).
  c.push_back({"activations_after_a_convolution", {1, 3, 9, 8},
               conv("c", "data", "num_output: 8 kernel_size: 3 pad: 1") +
                   layer("p", "Power", "c", "p", "power_param { scale: -1 }") + layer("e", "ELU", "p", "e") +
                   layer("pr", "PReLU", "e", "pr") + layer("t", "TanH", "pr", "t") + layer("s", "Sigmoid", "t", "s"),
               {conv_weights("c", 8, 3, 3, 3, true, 43), {"pr", "PReLU", {random_blob({8}, 44)}}}, "s"});
  return c;
}

// One case's layers as the back end reads them, a random input and
// OpenCV's result for it.
struct loaded_case {
  // In the order of the definition, which is also the order in which OnednnRowStep runs them.
  std::vector<onednn::parsed_layer> layers;
  cv::Mat input, want;
};

// Writes the definition and the weights to files, as OpenCV's importer reads them from there, runs
// OpenCV for the expected value, then reads each layer into the form the back end takes. It throws
// when a layer is refused, because GoogleTest's fatal assertions can only be used in functions
// returning void.
loaded_case load_layer_case(const layer_case& lc, const temp_folder& tmp) {
  // The doubled braces are fmt's way to write a single one. The case's text goes in as an
  // argument, so its own braces are left alone.
  const std::string def = fmt::format(
      "name: \"one\"\ninput: \"data\"\ninput_shape {{ dim: {} dim: {} dim: {} dim: {} }}\n{}", lc.input[0],
      lc.input[1], lc.input[2], lc.input[3], lc.layers);
  const std::string proto = (tmp.path() / "one.prototxt").string(), model = (tmp.path() / "one.caffemodel").string();
  std::ofstream(proto) << def;
  write_caffemodel(model, "one", lc.weights);

  cv::dnn::Net cvnet = cv::dnn::readNetFromCaffe(proto, model);
  // Set outright so that the reference is OpenCV's own CPU code, whatever default back end the
  // OpenCV build would choose.
  cvnet.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  cvnet.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  loaded_case out;
  out.input = cv::Mat(lc.input, CV_32F);
  // The fixed seed gives a case the same input in every suite. Values of both signs are needed: on
  // positive ones alone a ReLU, a PReLU or an ELU would do nothing.
  cv::RNG(99).fill(out.input, cv::RNG::UNIFORM, -2.0, 2.0);
  cvnet.setInput(out.input, "data");
  const net_decl decl = scan_net_definition(def, proto);
  // OpenCV names a blob's value by the last layer writing it (of whose
  // outputs it is the top's).
  const layer_decl& producer = *decl.producer(lc.output);
  // The position of the blob among the layer's tops, used to pick from the outputs OpenCV returns
  // in that order. For a Slice with tops a, b and c and the output "b" it is 1.
  const auto top = std::find(producer.tops.begin(), producer.tops.end(), lc.output) - producer.tops.begin();
  std::vector<cv::Mat> outs;
  cvnet.forward(outs, producer.name);
  // Cloned, since `cvnet` ends with this function and its output matrices may share its buffers.
  // `at` throws if OpenCV made fewer outputs than the definition has tops.
  out.want = outs.at(static_cast<std::size_t>(top)).clone();
  for (const auto& d : decl.layers) {
    // The whole network's back end finds OpenCV's layer by name and type
    // when it needs its weights.
    if (!cvnet.getLayer(d.name)->blobs.empty() && cvnet.getLayer(d.name)->type != d.type)
      throw std::runtime_error("OpenCV's layer " + d.name + " has type " + cvnet.getLayer(d.name)->type);
    // The parsed layer takes its weights from OpenCV's layer of the same name, so both sides
    // compute with the same numbers and a difference comes from the computation.
    const onednn::read_result r = onednn::read_parsed_layer(d, cvnet.getLayer(d.name));
    if (!r.layer) throw std::runtime_error("layer " + d.name + " not supported: " + r.unsupported->detail);
    out.layers.push_back(*r.layer);
  }
  return out;
}

// The largest difference of `got` from `want` (of the same values in
// Caffe's shape), as a share of want's largest magnitude (at least 1).
double relative_difference(const cv::Mat& got, const cv::Mat& want) {
  // The floor of 1 keeps a result near zero from turning rounding noise into a large share. With a
  // largest magnitude of 4, a difference of 0.00002 counts as 0.000005; with 0.1, the same
  // difference counts as 0.00002.
  const double scale = std::max(1.0, cv::norm(want, cv::NORM_INF));
  // `want` is given the shape of `got` because cv::norm needs matching shapes. reshape throws if
  // the numbers of values differ, so callers compare the shapes first.
  return cv::norm(got, want.reshape(1, std::vector<int>(got.size.p, got.size.p + got.dims)), cv::NORM_INF) / scale;
}

class OnednnLayer : public ::testing::TestWithParam<layer_case> {};

TEST_P(OnednnLayer, AgreesWithOpenCVsLayerOnTheSameInput) {
  const layer_case& lc = GetParam();
  temp_folder tmp;
  const loaded_case c = load_layer_case(lc, tmp);
  onednn::primitive_sequence sequence(c.layers, "data", {lc.output});
  // Twice: the second run reuses the primitives and memory of the first.
  for (int pass = 0; pass < 2; ++pass) {
    const cv::Mat got = sequence.run(c.input).at(0);
    // Fatal, unlike the next check: once the shapes differ, a comparison of values has no meaning.
    ASSERT_EQ(cv::dnn::shape(got), cv::dnn::shape(c.want)) << "pass " << pass;
    EXPECT_LE(relative_difference(got, c.want), 1e-5) << "pass " << pass;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OnednnLayer, ::testing::ValuesIn(layer_cases()),
                         [](const auto& info) { return info.param.name; });

// One sequence over more input shapes than it keeps instances for, twice
// round (the second round re-creates every instance the first let go),
// against a fresh sequence per shape: bit for bit the same outputs.
class OnednnManyShapes : public ::testing::TestWithParam<std::string> {};

// The expected values come from oneDNN itself and not from OpenCV, so no tolerance is needed: a
// difference can only come from keeping, dropping or re-creating instances.
TEST_P(OnednnManyShapes, KeptEvictedAndRecreatedInstancesGiveWhatAFreshSequenceGives) {
  const std::vector<layer_case> cases = layer_cases();
  const auto it = std::find_if(cases.begin(), cases.end(), [](const layer_case& c) { return c.name == GetParam(); });
  ASSERT_NE(it, cases.end());
  temp_folder tmp;
  const loaded_case c = load_layer_case(*it, tmp);
  constexpr std::size_t kept = onednn::primitive_sequence::KEPT_SHAPES;
  std::vector<std::vector<int>> shapes;
  // Five more shapes than are kept. The remainder of k by 6 is added to the height and the
  // quotient to the width, so no two shapes are equal: k = 7 adds 1 to both, k = 6 adds 1 to the
  // width only.
  for (std::size_t k = 0; k < kept + 5; ++k)
    shapes.push_back({1, it->input[1], it->input[2] + static_cast<int>(k % 6), it->input[3] + static_cast<int>(k / 6)});
  std::vector<cv::Mat> inputs, wants;
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    inputs.emplace_back(shapes[k], CV_32F);
    // A seed per shape, so that an output left over from another shape's run could not pass for
    // the right one.
    cv::RNG(static_cast<int>(k) + 7).fill(inputs.back(), cv::RNG::UNIFORM, -1.0, 1.0);
    onednn::primitive_sequence fresh(c.layers, "data", {it->output});
    // Cloned because `fresh` ends with this turn of the loop, and the output is needed for both
    // rounds.
    wants.push_back(fresh.run(inputs.back()).at(0).clone());
  }
  onednn::primitive_sequence sequence(c.layers, "data", {it->output});
  for (std::size_t round = 0; round < 2; ++round)
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", shape " << k);
      const cv::Mat& want = wants[k];
      const cv::Mat got = sequence.run(inputs[k]).at(0);
      ASSERT_EQ(cv::dnn::shape(got), cv::dnn::shape(want));
      EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
      // The count grows by one per new shape until it reaches the limit and then stays there. Were
      // the limit 8, there would be 13 shapes: after the third the count is 3, after the tenth 8,
      // and through the second round still 8.
      EXPECT_EQ(sequence.kept_instances(), std::min(kept, round * shapes.size() + k + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OnednnManyShapes,
                         ::testing::Values("conv_3x3_pad_1_odd_sizes", "conv_then_ave_pool_ceil_past_the_padding",
                                           "concat_of_two_convolutions", "lrn_across_channels",
                                           "eltwise_sum_with_coefficients"),
                         [](const auto& info) { return info.param; });

// Caffe's within-channel LRN with its defaults (size 5, alpha 1, beta
// 0.75), which OpenCV's importer does not take: x (1 + alpha / size^2 x
// the sum of squares over the window, zero outside the map)^-beta.
TEST(OnednnLrn, WithinChannelWithCaffesDefaultsFollowsCaffesFormula) {
  const int C = 3, H = 7, W = 9, size = 5, half = 2;
  const net_decl decl = scan_net_definition(
      "input: \"data\"\n" + layer("n", "LRN", "data", "n", "lrn_param { norm_region: WITHIN_CHANNEL }"), "t.prototxt");
  // No OpenCV layer is passed: an LRN has no weights, and this form could not be had from OpenCV's
  // importer.
  const onednn::read_result r = onednn::read_parsed_layer(decl.layers.at(0), nullptr);
  ASSERT_TRUE(r.layer);
  onednn::primitive_sequence sequence({*r.layer}, "data", {"n"});
  cv::Mat input(std::vector<int>{1, C, H, W}, CV_32F);
  cv::RNG(5).fill(input, cv::RNG::UNIFORM, -2.0, 2.0);
  const cv::Mat got = sequence.run(input).at(0);
  const float* x = input.ptr<float>();
  double worst = 0;
  for (int c = 0; c < C; ++c)
    for (int y = 0; y < H; ++y)
      for (int v = 0; v < W; ++v) {
        double sum = 0;
        // Clipping the window to the map is the same as taking zeros outside it. At the corner the
        // sum has 3 x 3 = 9 squares, while the divisor below stays at 25.
        for (int i = std::max(0, y - half); i <= std::min(H - 1, y + half); ++i)
          for (int j = std::max(0, v - half); j <= std::min(W - 1, v + half); ++j)
            sum += static_cast<double>(x[(c * H + i) * W + j]) * x[(c * H + i) * W + j];
        const std::size_t at = static_cast<std::size_t>((c * H + y) * W + v);
        // Computed in double from the fp32 input, so the reference's own rounding is far below the
        // 0.00001 allowed.
        const double want = x[at] * std::pow(1 + 1.0 / (size * size) * sum, -0.75);
        worst = std::max(worst, std::abs(want - got.ptr<float>()[at]));
      }
  EXPECT_LE(worst, 1e-5);
}

// Dropout at test time, Caffe's formula: x, or x (1 - dropout_ratio) when
// trained without scale_train; in a sequence and as a step on the rows.
TEST(OnednnDropout, ScalesAtTestTimeAsCaffeDoesWithoutScaleTrain) {
  struct form {
    std::string params;
    double factor;
  };
  // The four forms cover both parameters given, only scale_train given (Caffe's default ratio 0.5
  // gives the factor 0.5), only the ratio given, and none. In the last two scale_train has its
  // default, true, so the factor is 1 whatever the ratio.
  for (const form& f : {form{"dropout_param { dropout_ratio: 0.25 scale_train: false }", 0.75},
                        form{"dropout_param { scale_train: false }", 0.5},
                        form{"dropout_param { dropout_ratio: 0.25 }", 1.0}, form{"", 1.0}}) {
    SCOPED_TRACE(f.params);
    const net_decl decl = scan_net_definition("input: \"data\"\n" + layer("d", "Dropout", "data", "d", f.params),
                                              "t.prototxt");
    const onednn::read_result r = onednn::read_parsed_layer(decl.layers.at(0), nullptr);
    ASSERT_TRUE(r.layer);
    cv::Mat input(std::vector<int>{2, 3, 4, 5}, CV_32F);
    cv::RNG(8).fill(input, cv::RNG::UNIFORM, -2.0, 2.0);
    cv::Mat want;
    input.convertTo(want, CV_32F, f.factor);
    onednn::primitive_sequence sequence({*r.layer}, "data", {"d"});
    EXPECT_LE(cv::norm(sequence.run(input).at(0), want, cv::NORM_INF), 1e-6);
    // From here to the end of the loop body this name hides the text helper `layer` used above.
    onednn::parsed_layer layer = *r.layer;
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    const std::set<std::string> none;
    // The second way a layer can run: the kind's rules make a step that works on a matrix of rows,
    // without a sequence around it. It must give the same values as the sequence, from the same
    // parsed layer.
    const auto step = onednn::rules_for(layer.kind).row(layer, {engine, stream, network_precision::fp32, none});
    double macs = 0;
    EXPECT_LE(cv::norm(step->run({input}, macs), want, cv::NORM_INF), 1e-6);
  }
}

// The heads' steps on the regions' rows (axis 0: the regions) agree with
// OpenCV's layers, each layer of a case a step, its tops by name.
class OnednnRowStep : public ::testing::TestWithParam<std::string> {};

// Runs a case as the heads would: every layer becomes a step, and a map from blob names to
// matrices passes the values from one to the next. The expected value is the one OpenCV gives for
// the whole case.
TEST_P(OnednnRowStep, AgreesWithOpenCVsLayer) {
  const std::vector<layer_case> cases = layer_cases();
  const auto it = std::find_if(cases.begin(), cases.end(), [](const layer_case& c) { return c.name == GetParam(); });
  ASSERT_NE(it, cases.end());
  temp_folder tmp;
  loaded_case c = load_layer_case(*it, tmp);
  dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  const std::set<std::string> none;
  std::vector<std::unique_ptr<onednn::row_step>> steps;
  for (auto& l : c.layers) {
    const auto row = onednn::rules_for(l.kind).row;
    // A layer kind may have no row form, in which case the function is empty. Checking it gives a
    // failure naming the layer instead of an exception from calling an empty function.
    ASSERT_TRUE(row) << l.name;
    steps.push_back(row(l, {engine, stream, network_precision::fp32, none}));
  }
  double macs = 0;
  for (int pass = 0; pass < 2; ++pass) {
    // Started anew in each pass with only the input, so the second pass cannot read what the first
    // left. The steps themselves are kept, which tests that they can be run again.
    std::map<std::string, cv::Mat> blobs{{"data", c.input}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
      std::vector<cv::Mat> in;
      // Inputs are taken in the order of the bottoms, which a Concat or a Crop depends on. `at`
      // throws if a layer reads a blob that no earlier step wrote.
      for (const auto& b : c.layers[i].bottoms) in.push_back(blobs.at(b));
      const std::vector<cv::Mat> out = steps[i]->run_tops(in, macs);
      ASSERT_EQ(out.size(), c.layers[i].tops.size()) << c.layers[i].name;
      // An in-place layer replaces the entry of its own blob, so later steps read the new value
      // under the old name.
      for (std::size_t t = 0; t < out.size(); ++t) blobs[c.layers[i].tops[t]] = out[t];
    }
    const cv::Mat& got = blobs.at(it->output);
    ASSERT_EQ(cv::dnn::shape(got), cv::dnn::shape(c.want)) << "pass " << pass;
    EXPECT_LE(relative_difference(got, c.want), 1e-5) << "pass " << pass;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OnednnRowStep,
                         ::testing::Values("inner_product_axis_2", "inner_product_axis_minus_1", "flatten_axis_2",
                                           "flatten_axes_1_to_2", "relu_not_in_place_with_slope",
                                           "dropout_passes_through", "dropout_without_scale_train", "power_negation",
                                           "power_scale_shift_raise", "power_square", "power_identity", "elu_alpha",
                                           "elu_default", "sigmoid", "tanh", "prelu_per_channel",
                                           "prelu_channel_shared", "slice_channels_alone_middle_top",
                                           "slice_width_at_a_point_alone", "crop_to_a_slice_of_the_input",
                                           "concat_of_slices_in_another_order", "concat_of_slices_along_the_width"),
                         [](const auto& info) { return info.param; });

// bf16: convolutions and inner products round their weights and inputs to
// bfloat16 (8 significant bits, a relative step of 2^-8) and their outputs
// too, summing in fp32; a value of a sum of K products is then off by at
// most about 2^-8 of the sum of the products' magnitudes. On these cases
// (random weights in [-1, 1], inputs in [-2, 2], up to two such layers in a
// row) every value stays within 2^-6 of the largest magnitude of OpenCV's
// fp32 result; a case with such a layer differs from fp32 somewhere (the
// rounding happens), one without runs in fp32 exactly. (Measured: at
// most 0.0064 of the largest magnitude.)
bool rounds_in_bf16(const std::vector<onednn::parsed_layer>& layers) {
  // Tells which of the two checks below applies. One such layer anywhere in the case is enough,
  // even if the layers after it run in fp32.
  return std::any_of(layers.begin(), layers.end(), [](const onednn::parsed_layer& l) {
    return l.kind == onednn::layer_kind::convolution || l.kind == onednn::layer_kind::deconvolution ||
           l.kind == onednn::layer_kind::inner_product;
  });
}

class OnednnLayerBf16 : public ::testing::TestWithParam<layer_case> {};

TEST_P(OnednnLayerBf16, AgreesWithOpenCVsFp32LayerWithinBf16Rounding) {
  if (!onednn::processor_has_bf16()) GTEST_SKIP() << "no AVX512_BF16 on this processor";
  const layer_case& lc = GetParam();
  temp_folder tmp;
  const loaded_case c = load_layer_case(lc, tmp);
  onednn::primitive_sequence sequence(c.layers, "data", {lc.output}, network_precision::bf16);
  onednn::primitive_sequence single(c.layers, "data", {lc.output});
  // The back end's own fp32 result, needed besides OpenCV's: only against it can a case without
  // rounding layers be expected to match exactly. Cloned so that it stays as it is while the other
  // sequence runs.
  const cv::Mat fp32 = single.run(c.input).at(0).clone();
  for (int pass = 0; pass < 2; ++pass) {
    const cv::Mat got = sequence.run(c.input).at(0);
    ASSERT_EQ(cv::dnn::shape(got), cv::dnn::shape(c.want)) << "pass " << pass;
    // Whatever the layers computed in, the output handed back has to be fp32, since callers read
    // it as float.
    ASSERT_EQ(got.type(), CV_32F);
    const double diff = relative_difference(got, c.want);
    EXPECT_LE(diff, 1.0 / 64) << "pass " << pass;
    // A bf16 sequence that quietly ran in fp32 would pass the tolerance above with ease. Requiring
    // some difference proves that the rounding took place; requiring none elsewhere proves that
    // the other layers were left in fp32.
    if (rounds_in_bf16(c.layers)) EXPECT_GT(cv::norm(got, fp32, cv::NORM_INF), 0) << "pass " << pass;
    else EXPECT_LE(cv::norm(got, fp32, cv::NORM_INF), 0) << "pass " << pass;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OnednnLayerBf16, ::testing::ValuesIn(layer_cases()),
                         [](const auto& info) { return info.param.name; });

// A bf16 sequence makes its primitives anew for another input shape after
// the layers' fp32 weights are gone (read into bfloat16 once): the
// deconvolutions' too.
TEST(OnednnLayerBf16Shapes, ADeconvolutionRunsOnASecondShape) {
  if (!onednn::processor_has_bf16()) GTEST_SKIP() << "no AVX512_BF16 on this processor";
  // One form has a group per channel and no bias, the other two groups with several channels, a
  // bias and unequal kernel sides: different weight shapes to be carried over to the second input
  // size.
  for (const char* name : {"deconv_bilinear_upsampling_by_2", "deconv_groups_of_two_with_bias_stride_3"}) {
    SCOPED_TRACE(name);
    const std::vector<layer_case> cases = layer_cases();
    const auto it = std::find_if(cases.begin(), cases.end(), [&](const layer_case& c) { return c.name == name; });
    ASSERT_NE(it, cases.end());
    temp_folder tmp;
    const loaded_case c = load_layer_case(*it, tmp);
    onednn::primitive_sequence half(c.layers, "data", {it->output}, network_precision::bf16);
    onednn::primitive_sequence single(c.layers, "data", {it->output});
    // Its output is not looked at. The run is there so that the primitives for the first shape
    // exist before the second shape is asked for.
    half.run(c.input);
    // Five rows and three columns more, so 7 x 9 becomes 12 x 12. The channels stay as they are
    // because the weights fix them.
    cv::Mat other(std::vector<int>{1, it->input[1], it->input[2] + 5, it->input[3] + 3}, CV_32F);
    cv::RNG(3).fill(other, cv::RNG::UNIFORM, -2.0, 2.0);
    const cv::Mat want = single.run(other).at(0).clone();
    const cv::Mat got = half.run(other).at(0);
    ASSERT_EQ(cv::dnn::shape(got), cv::dnn::shape(want));
    EXPECT_LE(relative_difference(got, want), 1.0 / 64);
  }
}

struct refused_case {
  // `name` names the test, so it is limited to letters, digits and underscores. In `layers` the
  // layer itself has to be called "x", which the test expects to find in the refusal.
  std::string name, layers;
  onednn::refusal why;
  // A part of the message that must occur in it. An empty text is found in every string, so with
  // it only the reason is checked.
  std::string detail;
};

class OnednnRefuses : public ::testing::TestWithParam<refused_case> {};

TEST_P(OnednnRefuses, LayersWhoseCaffeResultItCannotGive) {
  const refused_case& rc = GetParam();
  const net_decl decl = scan_net_definition("input: \"data\"\n" + rc.layers, "t.prototxt");
  // The layer is refused from its declaration alone: no OpenCV layer and no weights are given, so
  // reading must not need them to say no.
  const onednn::read_result r = onednn::read_parsed_layer(decl.layers.at(0), nullptr);
  ASSERT_FALSE(r.layer);
  EXPECT_EQ(r.unsupported->name, "x");
  EXPECT_EQ(r.unsupported->why, rc.why) << onednn::refusal_text(r.unsupported->why);
  EXPECT_NE(r.unsupported->detail.find(rc.detail), std::string::npos) << r.unsupported->detail;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, OnednnRefuses,
    ::testing::Values(
        refused_case{"unknown_type", layer("x", "BNLL", "data", "x"), onednn::refusal::unknown_type, ""},
        refused_case{"padded_pooling_kernel_below_the_stride_on_the_unpadded_axis",
                     layer("x", "Pooling", "data", "x",
                           "pooling_param { pool: MAX kernel_h: 3 kernel_w: 1 stride: 2 pad_h: 1 pad_w: 0 }"),
                     onednn::refusal::parameter, "kernel smaller than its stride on an unpadded axis"},
        refused_case{"stochastic_pooling", layer("x", "Pooling", "data", "x", "pooling_param { pool: STOCHASTIC kernel_size: 2 }"), onednn::refusal::parameter, "STOCHASTIC"},
        refused_case{"lrn_unknown_region", layer("x", "LRN", "data", "x", "lrn_param { norm_region: ACROSS_ROWS }"), onednn::refusal::parameter, "ACROSS_ROWS"},
        refused_case{"unknown_parameter", layer("x", "ReLU", "data", "x", "relu_param { cap: 6 }"), onednn::refusal::parameter, "relu_param.cap"},
        refused_case{"eltwise_coefficients_of_a_product", layer("x", "Eltwise", "data,data", "x", "eltwise_param { operation: PROD coeff: 1 coeff: 2 }"), onednn::refusal::parameter, "coeff"},
        refused_case{"dilated_deconvolution",
                     layer("x", "Deconvolution", "data", "x", "convolution_param { num_output: 4 kernel_size: 3 dilation: 2 }"),
                     onednn::refusal::parameter, "a dilated deconvolution"},
        refused_case{"two_tops", layer("x", "ReLU", "data", "x", "top: \"y\""), onednn::refusal::connections, "2 tops"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------- whole networks

caffe::net_outputs forward(caffe::Net& net, const cv::Mat& blob) {
  // The second input of these networks: the height and width of the blob and the scale of the
  // image, here 1 as the blobs are made directly at their size.
  const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]), 1.0f};
  return net.forward(blob, info);
}

// Probabilities within 1e-4; deltas within 1e-4 of their largest magnitude;
// the same proposals within a hundredth of a pixel.
void expect_agreement(const caffe::net_outputs& got, const caffe::net_outputs& want) {
  // Fatal for this function only: the caller goes on with its next input. Rows are compared in
  // order, so the two results must also list their proposals in the same order.
  ASSERT_EQ(got.rois.rows, want.rois.rows);
  if (want.rois.rows == 0) return;
  EXPECT_LE(cv::norm(got.rois, want.rois, cv::NORM_INF), 1e-2);
  EXPECT_LE(cv::norm(got.cls_prob, want.cls_prob, cv::NORM_INF), 1e-4);
  // The bound follows the size of the deltas: with a largest magnitude of 2 it is 0.0002. The
  // floor of 0.001 keeps it from shrinking to nothing when the deltas are all close to 0.
  EXPECT_LE(cv::norm(got.bbox_pred, want.bbox_pred, cv::NORM_INF),
            1e-4 * std::max(1e-3, cv::norm(want.bbox_pred, cv::NORM_INF)));
}

struct net_case {
  // Again the name of the test, with GoogleTest's limits on its characters.
  std::string name;
  classic_net_shape shape;
  // Texts of the generated definition replaced before it is loaded.
  std::vector<std::pair<std::string, std::string>> edits = {};
  // The heads run as steps on the regions' rows.
  bool heads_on_rows = false;
};

// pooled_caffe_forms replaces the texts of pool1, pool2 and pool4 in the definition made from this
// shape. Changing which stages are pooled, or their order, therefore needs a matching change
// there.
classic_net_shape pooled_tiny() {
  classic_net_shape s = tiny_net_shape(4);
  s.name = "pooled";
  s.backbone = {{8, 5, 2, 2, true}, {16, 3, 1, 1, true}, {24, 3, 2, 1, false}, {32, 3, 1, 1, true}};
  s.fc = {48, 40};
  return s;
}

classic_net_shape proposal_typed_tiny() {
  classic_net_shape s = tiny_net_shape(3);
  s.name = "proposal_typed";
  s.proposal_type = true;
  return s;
}

// The pooled net with padded averages (one carried past the padding by
// ceil rounding at most sizes), a padded kernel smaller than its stride
// and a within-channel LRN.
net_case pooled_caffe_forms() {
  // This text occurs at several layers, so each replacement below puts the top's name in front of
  // it to hit one pooling only.
  const std::string max_pool = "pooling_param { pool: MAX kernel_size: 3 stride: 2 pad: 1 }";
  // The replacements build on one another. The second closes the pool2 layer and opens a norm2
  // layer, whose closing brace is the one pool2 had. The fourth changes the text the third has
  // just put in, so pool4 ends as an average with kernel 2, stride 3 and padding 1; in another
  // order its text would not be found.
  return {"pooled_caffe_forms",
          pooled_tiny(),
          {{"top: \"pool1\"\n  " + max_pool, "top: \"pool1\"\n  pooling_param { pool: AVE kernel_size: 3 stride: 2 pad: 1 }"},
           {"top: \"pool2\"\n  " + max_pool,
            "top: \"pool2\"\n  pooling_param { pool: AVE kernel_size: 5 stride: 2 pad: 2 }\n}\n"
            "layer {\n  name: \"norm2\"\n  type: \"LRN\"\n  bottom: \"pool2\"\n  top: \"pool2\"\n"
            "  lrn_param { norm_region: WITHIN_CHANNEL local_size: 3 alpha: 0.5 beta: 0.75 }"},
           {"top: \"pool4\"\n  " + max_pool, "top: \"pool4\"\n  pooling_param { pool: MAX kernel_size: 1 stride: 2 pad: 0 }"},
           {"pool: MAX kernel_size: 1 stride: 2 pad: 0", "pool: AVE kernel_size: 2 stride: 3 pad: 1"}}};
}

// The tiny net with the element-wise activations in its trunk: PVANet's
// negation (Power) joined by a Concat, ELU, TanH and Sigmoid for ReLUs.
net_case activations_tiny() {
  const auto relu = [](const std::string& name) { return "name: \"relu_" + name + "\"\n  type: \"ReLU\""; };
  // The last replacement starts inside the opened layer of relu_conv4: it turns that into the
  // Power layer, closes it and opens a new layer for the ReLU. The ReLU so reads 0.25 - 0.5 x
  // conv4, in place in the same blob.
  return {"activations",
          tiny_net_shape(3),
          {{relu("conv1"), "name: \"relu_conv1\"\n  type: \"ELU\""},
           {relu("conv2"), "name: \"relu_conv2\"\n  type: \"TanH\""},
           {relu("conv3"), "name: \"relu_conv3\"\n  type: \"Sigmoid\""},
           {"name: \"relu_conv4\"", "name: \"negated_conv4\"\n  type: \"Power\"\n  power_param { scale: -0.5 shift: 0.25 }\n"
                                      "  bottom: \"conv4\"\n  top: \"conv4\"\n}\nlayer {\n  name: \"relu_conv4\""}}};
}

// The tiny net with the leftovers of online hard example mining: the
// proposal step's second top (its scores) silenced, and the features
// reaching the region pooling through a Split whose other top is silenced.
net_case ohem_leftovers_tiny() {
  // The second replacement inserts three layers ahead of roi_pool5 and repeats its opening text at
  // the end. The third looks for "conv4" followed by "rois", which fits the region pooling but not
  // the Split or Silence just inserted, and makes it read the Split's first top.
  return {"ohem_leftovers",
          tiny_net_shape(3),
          {{"  top: 'rois'\n", "  top: 'rois'\n  top: 'rpn_scores'\n"},
           {"layer {\n  name: \"roi_pool5\"",
            "layer {\n  name: \"silence_scores\"\n  type: \"Silence\"\n  bottom: \"rpn_scores\"\n}\n"
            "layer {\n  name: \"split_conv4\"\n  type: \"Split\"\n  bottom: \"conv4\"\n  top: \"conv4_a\"\n"
            "  top: \"conv4_b\"\n}\n"
            "layer {\n  name: \"silence_conv4_b\"\n  type: \"Silence\"\n  bottom: \"conv4_b\"\n}\n"
            "layer {\n  name: \"roi_pool5\""},
           {"bottom: \"conv4\"\n  bottom: \"rois\"", "bottom: \"conv4_a\"\n  bottom: \"rois\""}}};
}

// The tiny net with the element-wise activations and a Split in its
// heads, all as steps on the regions' rows: a Sigmoid on the pooled
// regions (four axes), ELU for fc6's ReLU, a Power and a TanH after it,
// and cls_score and bbox_pred reading the two tops of a Split of fc6.
net_case activations_in_the_heads_tiny() {
  // Gives the text of a layer whose bottom and top are the same blob. `params` must be empty or
  // end with a line break, since the closing brace follows it directly.
  const auto in_place = [](const std::string& name, const std::string& type, const std::string& blob,
                           const std::string& params) {
    return fmt::format("layer {{\n  name: \"{0}\"\n  type: \"{1}\"\n  bottom: \"{2}\"\n  top: \"{2}\"\n{3}}}\n", name,
                       type, blob, params);
  };
  // In the order of the definition fc6 passes through ELU, -0.5 x + 0.25, TanH and then the Split.
  // The last two replacements look for the bottom together with the top, so that of the layers
  // reading fc6 only cls_score and bbox_pred are moved to the Split's tops.
  return {"activations_in_the_heads",
          tiny_net_shape(3),
          {{"layer {\n  name: \"fc6\"", in_place("sigmoid_pool5", "Sigmoid", "pool5", "") + "layer {\n  name: \"fc6\""},
           {"name: \"relu_fc6\"\n  type: \"ReLU\"", "name: \"relu_fc6\"\n  type: \"ELU\""},
           {"layer {\n  name: \"cls_score\"",
            in_place("negated_fc6", "Power", "fc6", "  power_param { scale: -0.5 shift: 0.25 }\n") +
                in_place("tanh_fc6", "TanH", "fc6", "") +
                "layer {\n  name: \"split_fc6\"\n  type: \"Split\"\n  bottom: \"fc6\"\n  top: \"fc6_a\"\n"
                "  top: \"fc6_b\"\n}\nlayer {\n  name: \"cls_score\""},
           {"bottom: \"fc6\"\n  top: \"cls_score\"", "bottom: \"fc6_a\"\n  top: \"cls_score\""},
           {"bottom: \"fc6\"\n  top: \"bbox_pred\"", "bottom: \"fc6_b\"\n  top: \"bbox_pred\""}},
          true};
}

// The tiny net's fc6 sliced in two and joined again the other way round
// (Slice and Concat on the regions' rows) before cls_score and bbox_pred.
net_case slice_and_concat_in_the_heads_tiny() {
  // The slice point cuts off the first 24 values of a row, and the Concat puts them behind the
  // rest. As the weights of cls_score and bbox_pred belong to positions, a lost or reversed order
  // changes the scores and deltas.
  return {"slice_and_concat_in_the_heads",
          tiny_net_shape(3),
          {{"layer {\n  name: \"cls_score\"",
            "layer {\n  name: \"slice_fc6\"\n  type: \"Slice\"\n  bottom: \"fc6\"\n  top: \"fc6_a\"\n"
            "  top: \"fc6_b\"\n  slice_param { axis: 1 slice_point: 24 }\n}\n"
            "layer {\n  name: \"join_fc6\"\n  type: \"Concat\"\n  bottom: \"fc6_b\"\n  bottom: \"fc6_a\"\n"
            "  top: \"fc6_ba\"\n}\nlayer {\n  name: \"cls_score\""},
           {"bottom: \"fc6\"\n  top: \"cls_score\"", "bottom: \"fc6_ba\"\n  top: \"cls_score\""},
           {"bottom: \"fc6\"\n  top: \"bbox_pred\"", "bottom: \"fc6_ba\"\n  top: \"bbox_pred\""}},
          true};
}

class OnednnNetwork : public ::testing::TestWithParam<net_case> {};

// Writes a generated network, changes its text where the case asks for it, and loads the same two
// files once for each back end. OpenCV's outputs are what oneDNN's are held against, at six sizes
// in a row on the same two networks.
TEST_P(OnednnNetwork, AgreesWithOpenCVEndToEndOverChangingSizes) {
  temp_folder tmp;
  const classic_net_shape& shape = GetParam().shape;
  const net_files f = write_classic_net(shape, classic_net_weights(shape, 3), tmp.path().string());
  if (!GetParam().edits.empty()) {
    std::string def = testing_support::read_all(f.prototxt);
    // Applied in order, each to the result of the one before and to the first place where its text
    // is found.
    for (const auto& [from, to] : GetParam().edits) {
      const std::size_t at = def.find(from);
      // If the generator's text changes, the case fails here with the text it looked for.
      // Otherwise it would go on to test the network without its special layers.
      ASSERT_NE(at, std::string::npos) << from;
      def.replace(at, from.size(), to);
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the networks read the file.
    std::ofstream(f.prototxt, std::ios::trunc) << def;
  }
  testing_support::log_capture log;
  caffe::Net fast(f.prototxt, f.caffemodel, caffe::TEST);
  caffe::Net reference(f.prototxt, f.caffemodel, caffe::TEST, network_backend::opencv);
  ASSERT_TRUE(fast.runs_on_onednn());
  // The capture starts before both networks are made, so exactly one line means that the first
  // logged its back end once and the OpenCV one did not claim oneDNN.
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "network runs on oneDNN"), 1);
  ASSERT_FALSE(reference.runs_on_onednn());
  if (GetParam().heads_on_rows) {
    EXPECT_TRUE(fast.onednn_network()->heads_on_rows());
  }
  caffe::set_mode_cpu();
  // Sizes cycling back, so that kept primitives are reused and evicted.
  const std::vector<cv::Size> sizes{{160, 120}, {97, 131}, {250, 180}, {40, 300}, {160, 120}, {97, 131}};
  // expect_agreement has nothing to compare when both networks propose no region. This makes sure
  // that at least one size had regions, so the heads were really compared.
  bool saw_rows = false;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    cv::Mat blob(std::vector<int>{1, 3, sizes[i].height, sizes[i].width}, CV_32F);
    // Inputs of the weights' own scale: the random networks' proposal
    // scores stay apart from 0 and 1, so their order does not hang on the
    // last bit.
    cv::RNG(static_cast<int>(i) + 1).fill(blob, cv::RNG::UNIFORM, -1.0, 1.0);
    SCOPED_TRACE(testing::Message() << "input " << sizes[i]);
    const caffe::net_outputs want = forward(reference, blob);
    expect_agreement(forward(fast, blob), want);
    saw_rows = saw_rows || want.rois.rows > 0;
  }
  EXPECT_TRUE(saw_rows);
}

INSTANTIATE_TEST_SUITE_P(Generated, OnednnNetwork,
                         ::testing::Values(net_case{"tiny", tiny_net_shape(3)}, net_case{"pooled", pooled_tiny()},
                                           net_case{"proposal_type", proposal_typed_tiny()}, pooled_caffe_forms(),
                                           activations_tiny(), ohem_leftovers_tiny(),
                                           activations_in_the_heads_tiny(), slice_and_concat_in_the_heads_tiny()),
                         [](const auto& info) { return info.param.name; });

// Workers of a parallel run: each its own network on its own thread, with
// its own share of the processors, at the same time.
TEST(OnednnThreads, NetworksOnSeveralThreadsAtOnceGiveWhatEachGivesAlone) {
  temp_folder tmp;
  const classic_net_shape shape = pooled_tiny();
  const net_files f = write_classic_net(shape, classic_net_weights(shape, 3), tmp.path().string());
  constexpr int WORKERS = 3;
  std::vector<std::unique_ptr<caffe::Net>> nets;
  // Made one after another on this thread; only the passes run at the same time. Asking for oneDNN
  // outright makes an unsupported network throw rather than fall back.
  for (int w = 0; w < WORKERS; ++w)
    nets.push_back(std::make_unique<caffe::Net>(f.prototxt, f.caffemodel, caffe::TEST, network_backend::onednn));
  caffe::set_mode_cpu();
  std::vector<cv::Mat> blobs;
  std::vector<caffe::net_outputs> alone;
  for (int w = 0; w < WORKERS; ++w) {
    // Heights of 96, 112 and 128: each worker has its own shape and its own values, so results
    // mixed up between threads would show.
    cv::Mat blob(std::vector<int>{1, 3, 96 + 16 * w, 128}, CV_32F);
    cv::RNG(w + 7).fill(blob, cv::RNG::UNIFORM, -1.0, 1.0);
    blobs.push_back(blob);
    // The expected values all come from the first network. The others hold the same weights, so
    // their results must agree with it too.
    alone.push_back(forward(*nets[0], blob));
  }
  // Sized before the threads start. Each thread writes only the element with its own number, so
  // the vector is not resized and no lock is needed; it is read after all the threads have been
  // joined.
  std::vector<caffe::net_outputs> together(WORKERS);
  std::vector<std::thread> threads;
  for (int w = 0; w < WORKERS; ++w)
    threads.emplace_back([&, w] {
      for (int pass = 0; pass < 2; ++pass) together[static_cast<std::size_t>(w)] = forward(*nets[static_cast<std::size_t>(w)], blobs[static_cast<std::size_t>(w)]);
    });
  for (auto& t : threads) t.join();
  for (int w = 0; w < WORKERS; ++w) {
    SCOPED_TRACE(testing::Message() << "worker " << w);
    EXPECT_GT(alone[static_cast<std::size_t>(w)].rois.rows, 0);
    expect_agreement(together[static_cast<std::size_t>(w)], alone[static_cast<std::size_t>(w)]);
  }
}

// The source folder is set by the build, so the sample files are found from whatever directory the
// tests are started in.
const fs::path kSample = fs::path(OD_PRED_SOURCE_DIR) / "models" / "sample";

// Threads of the process (the entries of /proc/self/task), once the count
// has stopped changing (OpenCV's pool starts its threads on its own time).
std::size_t settled_process_threads() {
  const auto count = [] {
    std::size_t n = 0;
    // One entry per thread, a Linux interface. On a system without it the iterator throws.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  std::size_t last = count();
  // Two equal counts 25 ms apart end the wait. Counts of 5, 7, 8 and 8 take three waits and give
  // 8. If the number keeps changing, the last count is returned after 40 waits, about a second.
  for (int k = 0; k < 40; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::size_t now = count();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// A network made and run while several threads were asked for, then run
// on a thread of its own with one asked for (a worker of a parallel run):
// the pass starts no OpenMP team, and gives what the pass on several gave.
// Every pass runs on a thread started for it, as the pool's workers do.
TEST(OnednnThreads, APassAskedForOneThreadStartsNoOtherThreads) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: nothing to oversubscribe";
  const auto cfg = yaml_model_config::from_file((kSample / "model.yaml").string());
  // Remembered so that the setting can be put back at the end; tests that run later in this
  // process would otherwise be left with one thread.
  const int cv_threads = cv::getNumThreads();
  cv::Mat blob(std::vector<int>{1, 3, 480, 640}, CV_32F);
  cv::RNG(5).fill(blob, cv::RNG::UNIFORM, -60.0, 60.0);
  std::unique_ptr<caffe::Net> net;
  caffe::net_outputs on_four, on_one;
  std::thread([&] {
    cv::setNumThreads(4);
    // The network is made with four threads asked for, so whatever it decides by the number of
    // threads when it is made has been decided for four. The later pass has to hold with one all
    // the same.
    net = std::make_unique<caffe::Net>(cfg.prototxt().value(), cfg.caffemodel().value(), caffe::TEST,
                                       network_backend::onednn);
    caffe::set_mode_cpu();
    on_four = forward(*net, blob);
    // Set before this thread ends, so that the next one finds the request for a single thread
    // already made.
    cv::setNumThreads(1);
  }).join();
  std::size_t before = 0, after = 0;
  std::thread([&] {
    // Counted inside the new thread, so that thread is part of both counts and the difference is
    // only what the pass itself started. Waiting for a steady count keeps threads still starting
    // or ending from the first pass out of it.
    before = settled_process_threads();
    on_one = forward(*net, blob);
    after = settled_process_threads();
  }).join();
  std::thread([&] { cv::setNumThreads(cv_threads); }).join();
  EXPECT_EQ(after, before) << "threads started by a pass on one thread";
  ASSERT_GT(on_four.rois.rows, 0);
  expect_agreement(on_one, on_four);
}

TEST(OnednnSampleModel, GivesTheSameDetectionsOnTheSampleImages) {
  const auto cfg = yaml_model_config::from_file((kSample / "model.yaml").string());
  caffe::Net fast(cfg.prototxt().value(), cfg.caffemodel().value(), caffe::TEST);
  caffe::Net reference(cfg.prototxt().value(), cfg.caffemodel().value(), caffe::TEST, network_backend::opencv);
  ASSERT_TRUE(fast.runs_on_onednn()) << "auto takes oneDNN for the sample model";
  caffe::set_mode_cpu();
  std::vector<std::int64_t> classes{1, 2, 3, 4};
  const auto name = [](std::int64_t k) { return std::to_string(k); };
  int images = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(OD_PRED_SOURCE_DIR) / "samples" / "images")) {
    const image im = cv::imread(entry.path().string(), cv::IMREAD_COLOR);
    // imread gives an empty matrix for a file it cannot read as an image, so other files in the
    // folder are passed over. The count of images checked at the end keeps an empty folder from
    // passing.
    if (im.empty()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++images;
    const im_detect_result a = im_detect(fast, im), b = im_detect(reference, im);
    ASSERT_EQ(a.scores.rows, b.scores.rows);
    // Proposals of nearly equal scores may come in another order; rows of
    // the same region (the same background box) agree.
    int same_rows = 0;
    for (int r = 0; r < a.scores.rows; ++r) {
      // A row is compared only if the first four box columns agree within a hundredth of a pixel,
      // so that scores of the same region are set against each other.
      if (cv::norm(a.boxes.row(r).colRange(0, 4), b.boxes.row(r).colRange(0, 4), cv::NORM_INF) > 1e-2) continue;
      ++same_rows;
      EXPECT_LE(cv::norm(a.scores.row(r), b.scores.row(r), cv::NORM_INF), 1e-4) << "row " << r;
    }
    // Without this the loop could skip every row and still pass. Of 300 rows at least 151 have to
    // match.
    EXPECT_GT(same_rows, a.scores.rows / 2);
    const det_dict da = filter_result(a.scores, a.boxes, classes, name, 0.3, 0.6);
    const det_dict db = filter_result(b.scores, b.boxes, classes, name, 0.3, 0.6);
    // Equal numbers of classes here, and each class of one found in the other below, make the two
    // sets of classes the same.
    ASSERT_EQ(da.size(), db.size());
    for (const auto& [cls, rows] : db) {
      ASSERT_EQ(da.count(cls), 1u) << "class " << cls;
      const det_rows& other = da.at(cls);
      ASSERT_EQ(other.size(), rows.size()) << "class " << cls;
      // Only the four corners are compared here, within a pixel. The fifth value is the score;
      // scores were compared more closely on the matching rows above.
      for (std::size_t r = 0; r < rows.size(); ++r)
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(other[r][static_cast<std::size_t>(k)], rows[r][static_cast<std::size_t>(k)], 1.0);
    }
  }
  EXPECT_GT(images, 0);
}

// bf16 end to end on the sample model. On the same regions (fp32's
// proposals) class probabilities stay within 0.02 of fp32's and box
// deltas within 1/64 of their largest magnitude (measured: 0.0065 and
// 0.004). The proposals themselves move a little (their scores and boxes
// come from bfloat16 convolutions), so the detections are compared as
// objects: each one of either precision (score at least 0.6) has one of
// the same class in the other (searched down to a score of 0.5, for
// objects near the threshold) overlapping it by an IoU of at least 0.4,
// with a score within 0.1. (Measured: scores within 0.07; corners within
// 1 px but for two objects: 4.8 px, and one of 40 px that bf16 boxes as
// 57 px around it, IoU 0.49, another proposal winning the suppression.)
// The images' sizes make oneDNN pick other weight layouts for some
// convolutions than the start-up pass did: those come from the bfloat16
// weights, the layer's fp32 ones being gone.
std::vector<fs::path> sample_images() {
  // Files are taken by the ending ".jpg", written in lower case. The order is the file system's,
  // so a test must not depend on which image comes first.
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(fs::path(OD_PRED_SOURCE_DIR) / "samples" / "images"))
    if (entry.path().extension() == ".jpg") out.push_back(entry.path());
  return out;
}

TEST(OnednnSampleModelBf16, ProbabilitiesAndDeltasOnTheSameRegionsAreCloseToFp32) {
  if (!onednn::processor_has_bf16()) GTEST_SKIP() << "no AVX512_BF16 on this processor";
  const auto cfg = yaml_model_config::from_file((kSample / "model.yaml").string());
  caffe::Net half(cfg.prototxt().value(), cfg.caffemodel().value(), caffe::TEST, network_backend::onednn,
                  network_precision::bf16);
  caffe::Net single(cfg.prototxt().value(), cfg.caffemodel().value(), caffe::TEST, network_backend::onednn);
  // A reference into the network object, valid as long as `half` lives. Through it the trunk, the
  // proposals and the heads can be run one by one, where forward runs them together.
  onednn::dnnl_net& h = *half.onednn_network();
  onednn::dnnl_net& s = *single.onednn_network();
  const std::vector<fs::path> images = sample_images();
  ASSERT_FALSE(images.empty());
  for (const fs::path& path : images) {
    SCOPED_TRACE(path.filename().string());
    const image im = cv::imread(path.string(), cv::IMREAD_COLOR);
    const double scale = image_scale(im.rows, im.cols);
    const cv::Mat blob = image_blob(im, scale);
    const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]),
                           static_cast<float>(scale)};
    // The order matters: the proposals and the heads work on what the last trunk pass left in the
    // network, so the trunk has to run first for every image.
    s.run_trunk(blob, 4);
    const cv::Mat rois = s.run_proposals(info).clone();
    ASSERT_GT(rois.rows, 0);
    const onednn::detection_rows want = s.run_heads(rois);
    // Copied before more passes run, so that the values compared do not depend on how long the
    // returned rows stay unchanged.
    const cv::Mat cls = want.cls_prob.clone(), deltas = want.bbox_pred.clone();
    h.run_trunk(blob, 4);
    // Run on the regions of the fp32 network, without proposals of its own. Row r then means the
    // same region in both results, and the differences come from the trunk and the heads alone.
    const onednn::detection_rows got = h.run_heads(rois);
    ASSERT_EQ(got.cls_prob.size(), cls.size());
    ASSERT_EQ(got.bbox_pred.size(), deltas.size());
    EXPECT_LE(cv::norm(got.cls_prob, cls, cv::NORM_INF), 0.02);
    EXPECT_LE(cv::norm(got.bbox_pred, deltas, cv::NORM_INF), cv::norm(deltas, cv::NORM_INF) / 64);
    // Close results alone would also come from a network that ran in fp32 after all; a difference
    // above 0 rules that out.
    EXPECT_GT(cv::norm(got.cls_prob, cls, cv::NORM_INF), 0) << "bf16 rounds";
  }
}

// Every detection of `dets` scoring at least 0.6 has one of the same class
// in `other` with an IoU of at least 0.4 and a score within 0.1.
void expect_each_found_in(const det_dict& dets, const det_dict& other, const char* what) {
  for (const auto& [cls, rows] : dets)
    for (const det& d : rows) {
      // Weaker detections need no partner here, though they can serve as one: a box of score 0.62
      // may be matched by one of 0.53 in the other result.
      if (d[4] < 0.6f) continue;
      bool found = false;
      // The class is looked up with count first because `at` would throw for a class the other
      // result does not have. In that case the detection is reported as not found.
      if (other.count(cls))
        for (const det& o : other.at(cls)) found = found || (cal_iou(d, o) >= 0.4 && std::abs(d[4] - o[4]) <= 0.1);
      EXPECT_TRUE(found) << what << ": class " << cls << " box " << d[0] << " " << d[1] << " " << d[2] << " "
                         << d[3] << " score " << d[4];
    }
}

TEST(OnednnSampleModelBf16, FindsTheSameObjectsOnTheSampleImages) {
  if (!onednn::processor_has_bf16()) GTEST_SKIP() << "no AVX512_BF16 on this processor";
  const auto cfg = yaml_model_config::from_file((kSample / "model.yaml").string());
  // The back end is left to be chosen, but with bf16 asked for there is no quiet fall back to
  // OpenCV: making the network would throw instead.
  caffe::Net half(cfg.prototxt().value(), cfg.caffemodel().value(), caffe::TEST, network_backend::automatic,
                  network_precision::bf16);
  caffe::Net single(cfg.prototxt().value(), cfg.caffemodel().value(), caffe::TEST);
  caffe::set_mode_cpu();
  const std::vector<std::int64_t> classes{1, 2, 3, 4};
  const auto name = [](std::int64_t k) { return std::to_string(k); };
  int found = 0;
  for (const fs::path& path : sample_images()) {
    SCOPED_TRACE(path.filename().string());
    const image im = cv::imread(path.string(), cv::IMREAD_COLOR);
    const im_detect_result a = im_detect(half, im), b = im_detect(single, im);
    const det_dict da = filter_result(a.scores, a.boxes, classes, name, 0.3, 0.5);
    const det_dict db = filter_result(b.scores, b.boxes, classes, name, 0.3, 0.5);
    // Both directions are needed: the first finds objects that bf16 loses, the second objects that
    // it adds.
    expect_each_found_in(db, da, "fp32 in bf16");
    expect_each_found_in(da, db, "bf16 in fp32");
    for (const auto& [cls, rows] : db) found += static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const det& d) { return d[4] >= 0.6f; }));
  }
  // With no detection of 0.6 or more the comparisons above would have nothing to check and would
  // pass.
  EXPECT_GT(found, 0);
}

// ------------------------------------------------------------------ choice

TEST(OnednnChoice, AutoFallsBackToOpenCVNamingTheLayerAndOnednnRefusesIt) {
  temp_folder tmp;
  const classic_net_shape shape = tiny_net_shape(3);
  net_files f = write_classic_net(shape, classic_net_weights(shape, 3), tmp.path().string());
  std::string def = testing_support::read_all(f.prototxt);
  const std::string relu = "name: \"relu_conv2\"\n  type: \"ReLU\"";
  // Checked first because `replace` below throws when the text is not found; this way the test
  // fails with a plain message.
  ASSERT_NE(def.find(relu), std::string::npos);
  def.replace(def.find(relu), relu.size(), "name: \"relu_conv2\"\n  type: \"BNLL\"");
  std::ofstream(f.prototxt, std::ios::trunc) << def;
  {
    // The block ends the log capture and the first network before the second part, which asks for
    // oneDNN outright and expects an exception.
    testing_support::log_capture log;
    caffe::Net net(f.prototxt, f.caffemodel, caffe::TEST);
    EXPECT_FALSE(net.runs_on_onednn());
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                        "network runs on OpenCV: layer 'relu_conv2' of type 'BNLL' is not supported by "
                        "the oneDNN back end"),
              log.lines.end());
  }
  try {
    caffe::Net net(f.prototxt, f.caffemodel, caffe::TEST, network_backend::onednn);
    // Reached only if no exception came. An exception of another type than the one caught below
    // also fails the test, as GoogleTest reports it.
    FAIL() << "oneDNN ran a network with a BNLL layer";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("layer 'relu_conv2' of type 'BNLL'"), std::string::npos) << e.what();
  }
}

TEST(OnednnChoice, AutoTakesOnednnForASupportedNetworkAndOpencvWhenAskedFor) {
  temp_folder tmp;
  const classic_net_shape shape = tiny_net_shape(3);
  const net_files f = write_classic_net(shape, classic_net_weights(shape, 3), tmp.path().string());
  testing_support::log_capture log;
  // Both networks are temporaries, gone at the end of their lines. What they logged stays in the
  // capture, where the second one must not have added another oneDNN line.
  EXPECT_TRUE(caffe::Net(f.prototxt, f.caffemodel, caffe::TEST).runs_on_onednn());
  EXPECT_FALSE(caffe::Net(f.prototxt, f.caffemodel, caffe::TEST, network_backend::opencv).runs_on_onednn());
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "network runs on oneDNN"), 1);
}

// A net of the tiny shape, with a BNLL (which oneDNN does not run) in
// place of one ReLU when `unsupported`.
net_files tiny_net(const temp_folder& tmp, bool unsupported) {
  const classic_net_shape shape = tiny_net_shape(3);
  net_files f = write_classic_net(shape, classic_net_weights(shape, 3), tmp.path().string());
  if (unsupported) {
    std::string def = testing_support::read_all(f.prototxt);
    const std::string relu = "name: \"relu_conv2\"\n  type: \"ReLU\"";
    // If the text is not in the definition, find returns npos and replace throws
    // std::out_of_range, so a changed generator cannot yield a supported network by mistake.
    def.replace(def.find(relu), relu.size(), "name: \"relu_conv2\"\n  type: \"BNLL\"");
    std::ofstream(f.prototxt, std::ios::trunc) << def;
  }
  return f;
}

struct bf16_refusal {
  std::string name;
  network_backend backend;
  bool unsupported;  // the net has a layer oneDNN does not run
  // Parts of the message, each of which has to occur somewhere in it; their order is not checked.
  std::vector<std::string> words;
};

// There is no skip for processors without bf16, unlike in the tests that run it. The reasons
// expected here therefore have to be given on such processors as well, before or in place of a
// complaint about the processor.
TEST(OnednnChoice, Bf16OnANetworkThatWouldRunOnOpenCVIsAnErrorSayingWhy) {
  const std::vector<bf16_refusal> cases = {
      {"opencv_asked_for", network_backend::opencv, false, {"--precision bf16: ", "(--backend opencv)"}},
      {"auto_falling_back", network_backend::automatic, true,
       {"--precision bf16: ", "layer 'relu_conv2' of type 'BNLL' is not supported", "oneDNN back end only"}},
      {"onednn_cannot_run_it", network_backend::onednn, true,
       {"--precision bf16: ", "layer 'relu_conv2' of type 'BNLL' is not supported"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_folder tmp;
    const net_files f = tiny_net(tmp, c.unsupported);
    try {
      caffe::Net net(f.prototxt, f.caffemodel, caffe::TEST, c.backend, network_precision::bf16);
      // Not fatal, so the remaining cases are still tried after one fails.
      ADD_FAILURE() << "bf16 accepted";
    } catch (const std::runtime_error& e) {
      for (const auto& w : c.words) EXPECT_NE(std::string(e.what()).find(w), std::string::npos) << e.what();
    }
  }
}

TEST(OnednnChoice, Bf16IsLoggedOnceBesideTheBackEndAndRefusedInAGraphicsCardMode) {
  if (!onednn::processor_has_bf16()) GTEST_SKIP() << "no AVX512_BF16 on this processor";
  temp_folder tmp;
  const net_files f = tiny_net(tmp, false);
  testing_support::log_capture log;
  // The fp32 network is made first into the same capture. It logs its back end but no precision,
  // so a count of one below shows that only the bf16 network spoke of it.
  caffe::Net single(f.prototxt, f.caffemodel, caffe::TEST);
  caffe::Net half(f.prototxt, f.caffemodel, caffe::TEST, network_backend::automatic, network_precision::bf16);
  ASSERT_TRUE(half.runs_on_onednn());
  const std::string said = "network precision bf16: convolutions and inner products on bfloat16 weights and "
                           "inputs, accumulating in fp32";
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), said), 1) << "said once, for the bf16 net only";
  const auto at = std::find(log.lines.begin(), log.lines.end(), said);
  // Needed before stepping back one line: from the first line of the log there is no line before.
  ASSERT_NE(at, log.lines.begin());
  EXPECT_EQ(*(at - 1), "network runs on oneDNN");

  cv::Mat blob(std::vector<int>{1, 3, 96, 128}, CV_32F);
  cv::RNG(5).fill(blob, cv::RNG::UNIFORM, -1.0, 1.0);
  caffe::set_mode_cpu();
  EXPECT_GT(forward(half, blob).rois.rows, 0);
  // The network was made without complaint, so the refusal has to come from the forward pass: the
  // mode is set apart from the network and can change after it is made.
  caffe::set_mode_gpu();
  try {
    forward(half, blob);
    ADD_FAILURE() << "bf16 ran in a graphics-card mode";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("--precision bf16: network '" + f.prototxt +
                                         "' is asked to run in a graphics-card mode"),
              std::string::npos)
        << e.what();
  }
  // Puts the mode back, so that whatever runs after this test in the same process does not start
  // in a graphics-card mode.
  caffe::set_mode_cpu();
}

TEST(OnednnChoice, PrecisionNamesReadBackAndUnknownNamesAreRefused) {
  // Reading a name back has to give the value it was made from, which also means that no two of
  // these values share a name.
  for (network_precision p : {network_precision::fp32, network_precision::bf16})
    EXPECT_EQ(network_precision_named(network_precision_name(p)), p);
  EXPECT_EQ(network_precision_name(network_precision::bf16), "bf16");
  try {
    network_precision_named("fp16");
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The message names both the word it refused and the words it would take, so a mistyped option
    // can be put right from the message alone.
    EXPECT_NE(std::string(e.what()).find("'fp16' (expected fp32, bf16 or int8)"), std::string::npos) << e.what();
  }
}

TEST(OnednnChoice, BackendNamesReadBackAndUnknownNamesAreRefused) {
  // The same round trip for the back ends, with the automatic choice among them: it has a name of
  // its own that can be asked for.
  for (network_backend b : {network_backend::automatic, network_backend::onednn, network_backend::opencv})
    EXPECT_EQ(network_backend_named(network_backend_name(b)), b);
  try {
    network_backend_named("cuda");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'cuda'"), std::string::npos);
  }
}

}  // namespace
}  // namespace odp
