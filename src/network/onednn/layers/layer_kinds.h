#pragma once
// The layer kinds of the oneDNN back end, one row each: the Caffe type, its
// parse rules (parameters, weights and refusals into a parsed_layer), the
// bottoms it takes, its primitives (for the trunk and region_heads), its
// step on the regions' rows where it has one, and its fusions. Each kind's
// rules live in a file of their own (or of their family) beside this one;
// a new kind is that file and one row of the table (layer_kinds.cpp).
#include <memory>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "network/files/net_definition.h"
#include "network/onednn/parsed_layer.h"
#include "network/onednn/layers/row_step.h"
#include "network/onednn/layers/step_builder.h"

namespace odp::onednn {

struct layer_kind_rules {
  const char* type;  // Caffe's type name
  layer_kind kind;
  // Reads the kind's parameters and OpenCV's weights into the layer;
  // throws `refused` for a form the back end does not run.
  void (*parse)(const layer_decl& decl, const cv::Ptr<cv::dnn::Layer>& loaded, parsed_layer& l);
  // The bottoms and tops it takes: exactly this many, or any number from
  // one (0).
  int bottoms, tops;
  // Adds its primitives to a sequence's instance; null where it runs on
  // the proposals only (region pooling).
  void (*build)(step_builder& b);
  // Its steps run on every thread however small (convolutions, inner products).
  bool threaded;
  // Its step on the regions' rows; null when it does not run on rows.
  std::unique_ptr<row_step> (*row)(parsed_layer& l, const row_setup& setup);
  // Why it would mix the regions when it runs on pooled regions, or null.
  const char* (*across_regions)(const parsed_layer& l);
  // Folds it into the layers around it before a sequence makes its
  // primitives (fusions run in the table's order); null: none.
  void (*fuse)(std::vector<parsed_layer>& layers);
};

// The rules for a Caffe type, or null.
const layer_kind_rules* rules_for_type(const std::string& type);
// The rules of a kind.
const layer_kind_rules& rules_for(layer_kind kind);
// Every row's fusion on `layers`, in the table's order.
void apply_fusions(std::vector<parsed_layer>& layers);

// The first layer after `i` that reads `blob`, or layers.size().
std::size_t next_reader(const std::vector<parsed_layer>& layers, std::size_t i, const std::string& blob);
bool reads(const parsed_layer& l, const std::string& blob);
bool writes(const parsed_layer& l, const std::string& blob);

// ---- the kinds' rules (one file each, or one per family)
// The convolution_param of a Convolution or Deconvolution, checked.
conv_params read_conv_params(const layer_decl& d);
// The input dims of a Convolution or Deconvolution step, checked: 4 axes,
// and group x the weights' input channels.
dnnl::memory::dims grouped_conv_input(const step_builder& b);
void parse_convolution(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_convolution(step_builder&);
// The output dims of a Convolution step, checked (grouped_conv_input, and
// an input no smaller than the kernel).
dnnl::memory::dims convolution_dst_dims(const step_builder& b);
// The forward convolution of the step's layer from `src_dims` to
// `dst_dims` (convolution_dst_dims), `w_in` input channels per group, its
// source, weights and destination of these types in the layouts oneDNN
// chooses, with the layer's bias when `bias` (single precision); padded
// by `pad_top` and `pad_bottom` rows where given (>= 0), else pad_h.
dnnl::convolution_forward::desc convolution_desc(const conv_params& c, const dnnl::memory::dims& src_dims,
                                                 dnnl::memory::dim w_in, const dnnl::memory::dims& dst_dims,
                                                 dnnl::memory::data_type src, dnnl::memory::data_type weights,
                                                 dnnl::memory::data_type dst, bool bias, int pad_top = -1,
                                                 int pad_bottom = -1);
// What a convolution does to its result before writing it: the value it
// is added to (`adds`, its second bottom), then the ReLU folded into it.
void add_convolution_post_ops(dnnl::primitive_attr& attr, const parsed_layer& l, bool adds);
// The convolution's output for `pd`: with `adds` (a second bottom, the
// value it is added to) that value's buffer or a copy of it.
dnnl::memory convolution_output(step_builder& b, const dnnl::convolution_forward::primitive_desc& pd, bool adds);
// A convolution with an int8 description (int8_layer.h): u8 or s8 input,
// s8 weights, s32 sums, its output fp32 or 8-bit.
void build_int8_convolution(step_builder&);
// Weights of layer `l` quantised to s8 into layout `md` (its int8
// description's scales) from `f32`, its fp32 weights as Caffe holds them.
dnnl::memory int8_weights(const parsed_layer& l, const dnnl::memory& f32, const dnnl::memory::desc& md,
                          const dnnl::engine& engine, dnnl::stream& stream);
std::unique_ptr<row_step> int8_inner_product_rows(parsed_layer&, const row_setup&);

void parse_deconvolution(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_deconvolution(step_builder&);
// Caffe's weights of a Deconvolution as oneDNN reads them (g x O/g x I/g x
// kh x kw in giohw, or iohw without groups).
dnnl::memory::desc deconvolution_weights_desc(const parsed_layer& l);

void parse_relu(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_relu(step_builder&);
std::unique_ptr<row_step> relu_rows(parsed_layer&, const row_setup&);
// A ReLU in place right after a layer of these kinds (the next layer to
// read its output) becomes that layer's post-op: relu_after, the ReLU gone.
void fold_relus(std::vector<parsed_layer>& layers, const std::vector<layer_kind>& into);
void fold_relus_into_convolutions(std::vector<parsed_layer>& layers);

void parse_pooling(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_pooling(step_builder&);
// Caffe's pooled size along one axis: ceil((in + 2 pad - kernel) / stride)
// + 1, less one when the last window would start inside the padding only.
int caffe_pooled_size(int in, int kernel, int stride, int pad);
// The number Caffe divides the sum of average window `o` by along one
// axis: the window clipped to the padded input, min(start + kernel, in +
// pad) - start with start = o x stride - pad (padding before the input
// counts, the overhang that ceil rounding adds after the padding does not).
int caffe_average_divisor(int in, int kernel, int stride, int pad, int o);

void parse_lrn(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_lrn(step_builder&);

void parse_inner_product(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_inner_product(step_builder&);
std::unique_ptr<row_step> inner_product_rows(parsed_layer&, const row_setup&);

void parse_softmax(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_softmax(step_builder&);
std::unique_ptr<row_step> softmax_rows(parsed_layer&, const row_setup&);

void parse_dropout(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_dropout(step_builder&);
std::unique_ptr<row_step> dropout_rows(parsed_layer&, const row_setup&);

void parse_concat(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_concat(step_builder&);
std::unique_ptr<row_step> concat_rows(parsed_layer&, const row_setup&);

void parse_eltwise(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_eltwise(step_builder&);
// Folds an Eltwise SUM (coefficients 1) of a convolution's output, which
// nothing else reads, and a value made before the convolution into the
// convolution: the convolution takes that value as its second bottom, adds
// its result to it (a sum post-op) and makes the sum's top, so that a ReLU
// in place after the sum becomes its post-op too.
void fuse_residual_sums(std::vector<parsed_layer>& layers);

void parse_batch_norm(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void parse_scale(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_channel_scale(step_builder&);
// Folds BatchNorm and Scale layers that follow a convolution in place into
// its weights and bias.
void fold_scale_shift(std::vector<parsed_layer>& layers);

void parse_reshape(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void parse_flatten(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_reshape(step_builder&);
std::unique_ptr<row_step> flatten_rows(parsed_layer&, const row_setup&);
// Softmax, Concat, Flatten or Reshape along axis 0 mixes the regions.
const char* along_axis_0(const parsed_layer& l);

void parse_power(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void parse_elu(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void parse_no_params(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_activation(step_builder&);
std::unique_ptr<row_step> activation_rows(parsed_layer&, const row_setup&);

void parse_prelu(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_prelu(step_builder&);
std::unique_ptr<row_step> prelu_rows(parsed_layer&, const row_setup&);

void parse_split(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_split(step_builder&);
std::unique_ptr<row_step> split_rows(parsed_layer&, const row_setup&);

void parse_slice(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_slice(step_builder&);
std::unique_ptr<row_step> slice_rows(parsed_layer&, const row_setup&);
void parse_crop(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
void build_crop(step_builder&);
std::unique_ptr<row_step> crop_rows(parsed_layer&, const row_setup&);

void parse_region_pooling(const layer_decl&, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&);
std::unique_ptr<row_step> region_pooling_rows(parsed_layer&, const row_setup&);

}  // namespace odp::onednn
