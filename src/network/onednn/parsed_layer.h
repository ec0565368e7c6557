#pragma once
// One layer of a Caffe network as the oneDNN back end reads it: its kind,
// the parameters of that kind with Caffe's defaults, and its weights as
// OpenCV loaded them. A description only: the kind's builder
// (layers/layer_kinds.h) turns it into primitives. Read from the scanned
// definition (parameters) and OpenCV's layer object (weights,
// BatchNorm/Scale factors, and the layer itself for the region pooling the
// back end hands to OpenCV).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "network/files/net_definition.h"
#include "network/onednn/int8_layer.h"

namespace odp::onednn {

enum class layer_kind {
  convolution, relu, pooling, lrn, inner_product, softmax, dropout, concat, eltwise,
  batch_norm, scale, reshape, flatten, roi_pooling, power, elu, sigmoid, tanh, prelu, split, slice, crop, deconvolution
};

struct conv_params {
  int outputs = 0, group = 1;
  int kernel_h = 0, kernel_w = 0, stride_h = 1, stride_w = 1, pad_h = 0, pad_w = 0;
  int dilation_h = 1, dilation_w = 1;
};

struct pool_params {
  bool max = true, global = false;
  int kernel_h = 0, kernel_w = 0, stride_h = 1, stride_w = 1, pad_h = 0, pad_w = 0;
};

struct lrn_params {
  int size = 5;
  float alpha = 1, beta = 0.75f, k = 1;
  bool within_channel = false;  // a size x size window of each channel, else size channels
};

enum class eltwise_op { prod, sum, max };

struct power_params {
  float power = 1, scale = 1, shift = 0;  // Power; scale is ELU's alpha
};

struct parsed_layer {
  std::string name, type;
  layer_kind kind = layer_kind::dropout;
  std::vector<std::string> bottoms, tops;
  conv_params conv;
  pool_params pool;
  lrn_params lrn;
  power_params power;
  float negative_slope = 0;            // relu
  int outputs = 0;                     // inner_product
  int inputs = 0;                      // inner_product: values per row its weights take (K)
  int axis = 1;                        // softmax, concat, flatten (first axis), slice, crop, reshape, inner_product
  int end_axis = -1;                   // flatten
  float test_scale = 1;                // dropout: Caffe's factor at test time (1 - ratio without scale_train)
  eltwise_op op = eltwise_op::sum;     // eltwise
  std::vector<float> coeffs;           // eltwise sum, empty: all 1
  std::vector<int> shape;              // reshape: Caffe's dims (0 copies, -1 infers); slice points; crop offsets
  cv::Mat weights, bias;               // convolution O x I/g x kh x kw, deconvolution I x O/g x kh x kw, inner product N x K
  cv::Mat scale, shift;                // batch_norm / scale: per channel, 1 x C; prelu: its slopes
  cv::Ptr<cv::dnn::Layer> opencv;      // roi_pooling: OpenCV's layer, run on plain rows
  // ReLU folded into this convolution or inner product (fold_relus).
  bool relu_after = false;
  float relu_slope = 0;
  // ROIPooling (max): run by roi_max_pool instead of OpenCV's layer.
  bool own_roi_pooling = false;
  int pooled_h = 0, pooled_w = 0;
  float spatial_scale = 1;
  // PSROIPooling: run by ps_roi_average_pool instead of OpenCV's layer.
  bool own_psroi_pooling = false;
  int output_dim = 0, group_size = 0;
  // A convolution or inner product that runs in int8 (int8_layers.h): how.
  std::shared_ptr<const int8_layer> int8;
};

// Why the back end does not run a layer.
enum class refusal {
  unknown_type,   // no builder for the type
  parameter,      // a parameter of a form or value the builder does not run
  weights,        // weights or factors that do not fit the parameters
  connections,    // the number of bottoms or tops
  placement,      // where the layer sits: what it reads, what reads it
  proposal_step,  // the proposal step itself
  heads,          // region_heads on the pooled regions cannot take it
  onednn,         // oneDNN refused a primitive
};

// A few words for `r`, as log lines give it.
const char* refusal_text(refusal r);

// A layer the back end cannot run, and why: the kind of reason and its
// details.
struct unsupported_layer {
  std::string name, type;
  refusal why = refusal::unknown_type;
  std::string detail;
};

// Whether the back end knows layers of this Caffe type at all.
bool known_type(const std::string& type);

// Reads `decl` with the weights of OpenCV's layer `loaded` (may be null for
// layers without weights). Returns the layer, or why it cannot run.
struct read_result {
  std::optional<parsed_layer> layer;
  std::optional<unsupported_layer> unsupported;
};
read_result read_parsed_layer(const layer_decl& decl, const cv::Ptr<cv::dnn::Layer>& loaded);

// Whether the back end reads the weights of layers of this Caffe type from
// the weights file itself (file_blobs) when it is given the file: the
// convolutions, deconvolutions and inner products, which hold nearly all
// of a network's weights. Every other layer's come from OpenCV's layer.
bool weights_from_file(const std::string& type);

// The blobs of a layer of a weights_from_file type, read from the weights
// file by its declaration (CV_32F, in the file's shapes); throws for a
// fault of the file.
using file_blobs = std::function<std::vector<cv::Mat>(const layer_decl& decl)>;

// A layer object that holds `blobs` only, read as read_parsed_layer reads
// OpenCV's layer.
cv::Ptr<cv::dnn::Layer> blobs_holder(const layer_decl& decl, std::vector<cv::Mat> blobs);

}  // namespace odp::onednn
