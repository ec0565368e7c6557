#pragma once
// Generated networks in the classic two-stage layout, for tests and
// benchmarks: a convolution backbone at stride 16, the region-proposal head
// with the Python proposal step, ROIPooling, fully connected layers and the
// cls_prob / bbox_pred outputs, with random weights from a fixed seed.
#include <string>
#include <vector>

#include "testkit/caffemodel_writer.h"

namespace odp {

struct conv_stage {
  int channels, kernel, stride, pad;
  bool pool;  // followed by 3 x 3 max pooling at stride 2, pad 1
};

struct classic_net_shape {
  std::string name;
  std::vector<conv_stage> backbone;  // total stride must be 16
  int rpn_channels;
  int pooled;                        // ROIPooling output side
  std::vector<int> fc;               // fully connected layers after pooling
  int num_classes;                   // K, background included
  // Declare the proposal step as type 'Proposal' instead of 'Python'.
  bool proposal_type = false;
  // Residual blocks on the pooled regions in place of `fc` (a ResNet-style
  // head, as res5 on ROIPooling of res4): 1x1 - 3x3 - 1x1 bottlenecks of
  // res_mid and res_out channels, each convolution followed by BatchNorm
  // and Scale, the first block at stride 2 with a projection shortcut, the
  // rest with identity shortcuts, summed by Eltwise; then average pooling
  // over the remaining map.
  int res_blocks = 0;
  int res_mid = 0, res_out = 0;
  // R-FCN-style heads in place of ROIPooling and `fc` when above 0: written
  // after the proposal step but not reading its regions, a 1 x 1
  // convolution of rpn_channels (with ReLU) on the features, then
  // rfcn_cls (rfcn_group² x K channels) and rfcn_bbox (rfcn_group² x 8);
  // PSROIPooling of each over the regions, average pooling of the
  // rfcn_group x rfcn_group map, softmax, and both reshaped to rows (the
  // deltas class-agnostic: 8 columns).
  int rfcn_group = 0;
};

// A ResNet-50-sized head (three res5 blocks, 512 / 2048 channels, on
// 14 x 14 ROIPooling of 1024 trunk channels) on a short stride-16 trunk;
// `width` divides every channel count.
classic_net_shape resnet_head_net_shape(int width = 1, int num_classes = 21);

// A small R-FCN-style network on the tiny trunk (3 x 3 groups, K classes).
classic_net_shape rfcn_net_shape(int num_classes = 3, int group = 3);

// About 25 thousand weights: four stride-2 convolutions of 8 to 32 channels.
classic_net_shape tiny_net_shape(int num_classes = 3);
// The tiny net with ResNet-style heads: two bottleneck blocks (8 inner, 32
// outer channels) on 6 x 6 pooled regions instead of fully connected layers.
classic_net_shape resnet_like_net_shape();
// ZF-sized: five convolutions 96-256-384-384-256, fully connected 4096-4096.
classic_net_shape zf_net_shape(int num_classes = 21);

// VGG16-sized: thirteen 3 x 3 convolutions of 64 to 512 channels with four
// poolings, fully connected 4096-4096 on 7 x 7 pooled regions (548 MB of
// weights with 21 classes).
classic_net_shape vgg16_net_shape();

std::string classic_net_prototxt(const classic_net_shape& shape);

// Gaussian weights (He scaling; 0.01 for the two box-delta heads) and zero
// biases, in the order of the definition's layers.
std::vector<layer_weights> classic_net_weights(const classic_net_shape& shape, unsigned seed = 1);

// A Deconvolution's weights as Caffe's bilinear filler makes them, for
// upsampling each of `channels` channels on its own (group = channels):
// channels x 1 x k x k, with f = ceil(k / 2) and c = (2 f - 1 - f mod 2) /
// (2 f), (1 - |x / f - c|)(1 - |y / f - c|).
weight_blob bilinear_upsampling_weights(int channels, int k);

// Finds a layer of `weights` by name; throws std::out_of_range naming it.
layer_weights& weights_of(std::vector<layer_weights>& weights, const std::string& layer);

struct net_files {
  std::string prototxt, caffemodel;
};

// Writes <dir>/<name>.prototxt and <dir>/<name>.caffemodel.
net_files write_classic_net(const classic_net_shape& shape, const std::vector<layer_weights>& weights,
                            const std::string& dir);

}  // namespace odp
