/*
 * Generates region-based detection networks for tests and benchmarks, as a Caffe text definition
 * and a matching set of random weights. A classic_net_shape, filled by one of the shape functions,
 * drives both: classic_net_prototxt and classic_net_weights each walk the backbone, the proposal
 * layers and then the chosen head. The two walks share no code, so a layer changed in one must be
 * changed in the other, with the same name and blob sizes. Weights can be looked up and altered
 * through weights_of before write_classic_net stores the pair.
 */
#include "testkit/classic_net.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core.hpp>

namespace odp {
namespace {

// Each feature position gets 2 scores and 4 box offsets per anchor, so 18 and 36 channels. The
// proposal layer is told only its stride, so this number has to agree with the anchors it
// generates by itself.
constexpr int ANCHORS = 9;

// Doubled braces are fmt's escape for a literal brace. The top blob takes the layer's name, which
// lets callers pass that name on as the next bottom.
std::string conv_layer(const std::string& name, const std::string& bottom, int out, int kernel,
                       int stride, int pad) {
  return fmt::format(
      "layer {{\n  name: \"{0}\"\n  type: \"Convolution\"\n  bottom: \"{1}\"\n  top: \"{0}\"\n"
      "  convolution_param {{ num_output: {2} kernel_size: {3} stride: {4} pad: {5} }}\n}}\n",
      name, bottom, out, kernel, stride, pad);
}

// Runs in place, with the same blob as bottom and top, so the layers that follow go on using the
// blob's name.
std::string relu_layer(const std::string& blob) {
  return fmt::format(
      "layer {{\n  name: \"relu_{0}\"\n  type: \"ReLU\"\n  bottom: \"{0}\"\n  top: \"{0}\"\n}}\n",
      blob);
}

// InnerProduct flattens everything after the first axis, so a pooled region can be fed in
// directly. Its weights must then count channels times height times width as inputs.
std::string fc_layer(const std::string& name, const std::string& bottom, int out) {
  return fmt::format(
      "layer {{\n  name: \"{0}\"\n  type: \"InnerProduct\"\n  bottom: \"{1}\"\n  top: \"{0}\"\n"
      "  inner_product_param {{ num_output: {2} }}\n}}\n",
      name, bottom, out);
}

// Both layers work in place. Batch normalization uses the stored statistics instead of those of
// the current input, and the Scale layer supplies the learned factor and offset that Caffe's
// BatchNorm lacks.
std::string bn_scale_layers(const std::string& blob) {
  return fmt::format(
      "layer {{\n  name: \"bn_{0}\"\n  type: \"BatchNorm\"\n  bottom: \"{0}\"\n  top: \"{0}\"\n"
      "  batch_norm_param {{ use_global_stats: true }}\n}}\n"
      "layer {{\n  name: \"scale_{0}\"\n  type: \"Scale\"\n  bottom: \"{0}\"\n  top: \"{0}\"\n"
      "  scale_param {{ bias_term: true }}\n}}\n",
      blob);
}

// The residual blocks of a ResNet-style head, reading `bottom`; returns the
// definition text and sets `bottom` to the last blob.
std::string residual_layers(const classic_net_shape& s, std::string& bottom) {
  std::string out;
  for (int b = 0; b < s.res_blocks; ++b) {
    const std::string n = fmt::format("res5{}", static_cast<char>('a' + b));
    const int stride = b == 0 ? 2 : 1;
    std::string shortcut = bottom;
    // The first block changes both the side and the channel count, so its shortcut needs a 1x1
    // convolution with the same stride. Later blocks add their input unchanged, which works
    // because it already has res_out channels and the same side.
    if (b == 0) {
      shortcut = n + "_branch1";
      out += conv_layer(shortcut, bottom, s.res_out, 1, stride, 0) + bn_scale_layers(shortcut);
    }
    const std::string a = n + "_branch2a", c2 = n + "_branch2b", c3 = n + "_branch2c";
    out += conv_layer(a, bottom, s.res_mid, 1, stride, 0) + bn_scale_layers(a) + relu_layer(a);
    out += conv_layer(c2, a, s.res_mid, 3, 1, 1) + bn_scale_layers(c2) + relu_layer(c2);
    // No ReLU here: the branch is added to the shortcut first and the sum is rectified.
    out += conv_layer(c3, c2, s.res_out, 1, 1, 0) + bn_scale_layers(c3);
    out += fmt::format(
        "layer {{\n  name: \"{0}\"\n  type: \"Eltwise\"\n  bottom: \"{1}\"\n  bottom: \"{2}\"\n"
        "  top: \"{0}\"\n}}\n",
        n, shortcut, c3);
    out += relu_layer(n);
    bottom = n;
  }
  // The first block's 1x1 convolutions with stride 2 leave (pooled + 1) / 2 positions a side, so
  // 14 becomes 7 and 6 becomes 3. A kernel of that size averages the whole map to one value per
  // channel, which is why the next layer has just res_out inputs.
  const int side = (s.pooled + 1) / 2;
  out += fmt::format(
      "layer {{\n  name: \"pool5_ave\"\n  type: \"Pooling\"\n  bottom: \"{}\"\n  top: \"pool5_ave\"\n"
      "  pooling_param {{ pool: AVE kernel_size: {} stride: 1 }}\n}}\n",
      bottom, side);
  bottom = "pool5_ave";
  return out;
}

// The R-FCN-style heads on `features` (see classic_net_shape::rfcn_group).
std::string rfcn_layers(const classic_net_shape& s, const std::string& features) {
  // Every output value has its own map for each of the g x g cells of a region: a group of 7 and
  // 21 classes need 49 * 21 = 1029 score channels. The box branch has 8 values whatever the number
  // of classes.
  const int g = s.rfcn_group;
  std::string out = conv_layer("conv_new", features, s.rpn_channels, 1, 1, 0) + relu_layer("conv_new");
  out += conv_layer("rfcn_cls", "conv_new", g * g * s.num_classes, 1, 1, 0);
  out += conv_layer("rfcn_bbox", "conv_new", g * g * 8, 1, 1, 0);
  // Position-sensitive pooling yields a g x g map per output value, and averaging over all of it
  // leaves one number per region and value.
  const auto branch = [&](const std::string& name, const std::string& input, int dim, const std::string& top) {
    return fmt::format(
        "layer {{\n  name: \"psroi_{0}\"\n  type: \"PSROIPooling\"\n  bottom: \"{1}\"\n  bottom: \"rois\"\n"
        "  top: \"psroi_{0}\"\n  psroi_pooling_param {{ spatial_scale: 0.0625 output_dim: {2} group_size: {3} }}\n}}\n"
        "layer {{\n  name: \"ave_{0}\"\n  type: \"Pooling\"\n  bottom: \"psroi_{0}\"\n  top: \"{4}\"\n"
        "  pooling_param {{ pool: AVE kernel_size: {3} stride: {3} }}\n}}\n",
        name, input, dim, g, top);
  };
  out += branch("cls", "rfcn_cls", s.num_classes, "cls_score");
  out += branch("bbox", "rfcn_bbox", 8, "bbox_pred_pre");
  // The reshapes drop the trailing 1x1 axes, giving one row per region, and end in the blob names
  // cls_prob and bbox_pred that the other heads also produce.
  out += fmt::format(
      "layer {{\n  name: \"cls_prob_pre\"\n  type: \"Softmax\"\n  bottom: \"cls_score\"\n  top: \"cls_prob_pre\"\n}}\n"
      "layer {{\n  name: \"cls_prob_reshape\"\n  type: \"Reshape\"\n  bottom: \"cls_prob_pre\"\n  top: \"cls_prob\"\n"
      "  reshape_param {{ shape {{ dim: -1 dim: {} }} }}\n}}\n"
      "layer {{\n  name: \"bbox_pred_reshape\"\n  type: \"Reshape\"\n  bottom: \"bbox_pred_pre\"\n  top: \"bbox_pred\"\n"
      "  reshape_param {{ shape {{ dim: -1 dim: 8 }} }}\n}}\n",
      s.num_classes);
  return out;
}

}  // namespace

// A positive rfcn_group selects the R-FCN head, which uses no fully connected layers.
classic_net_shape rfcn_net_shape(int num_classes, int group) {
  classic_net_shape s = tiny_net_shape(num_classes);
  s.name = "rfcn";
  s.fc.clear();
  s.rfcn_group = group;
  return s;
}

// Divides the usual ResNet channel counts by width, so 4 gives 16, 64 and 256 in the backbone. The
// division is integral: width must lie between 1 and 64, as 64 / 65 would already ask for 0
// channels. Three strides of 2 and one pooling make the total stride 16.
classic_net_shape resnet_head_net_shape(int width, int num_classes) {
  classic_net_shape s{"resnet_head",
                      {{64 / width, 7, 2, 3, true}, {256 / width, 3, 2, 1, false},
                       {1024 / width, 3, 2, 1, false}},
                      256 / width,
                      14,
                      {},
                      num_classes};
  s.res_blocks = 3;
  s.res_mid = 512 / width;
  s.res_out = 2048 / width;
  return s;
}

// Four stages of stride 2 reduce the image by 16. Each shape has to keep that total, because the
// feature stride of 16 and the spatial scale of 0.0625 are fixed in the definition text.
classic_net_shape tiny_net_shape(int num_classes) {
  return {"tiny",
          {{8, 3, 2, 1, false}, {16, 3, 2, 1, false}, {16, 3, 2, 1, false}, {32, 3, 2, 1, false}},
          32,
          7,
          {64},
          num_classes};
}

// Two blocks are the fewest that cover both kinds of shortcut, the convolved one and the plain
// one.
classic_net_shape resnet_like_net_shape() {
  classic_net_shape s = tiny_net_shape(3);
  s.name = "resnet_like";
  s.pooled = 6;
  s.fc.clear();
  s.res_blocks = 2;
  s.res_mid = 8;
  s.res_out = 32;
  return s;
}

classic_net_shape zf_net_shape(int num_classes) {
  return {"zf",
          {{96, 7, 2, 3, true}, {256, 5, 2, 2, true}, {384, 3, 1, 1, false}, {384, 3, 1, 1, false},
           {256, 3, 1, 1, false}},
          256,
          6,
          {4096, 4096},
          num_classes};
}

classic_net_shape vgg16_net_shape() {
  classic_net_shape s{"vgg16", {}, 512, 7, {4096, 4096}, 21};
  const int channels[] = {64, 64, 128, 128, 256, 256, 256, 512, 512, 512, 512, 512, 512};
  // Pooling follows the 2nd, 4th, 7th and 10th convolution. There is none after the 13th, where
  // region pooling takes over, so the total stride stays 16.
  for (int i = 0; i < 13; ++i)
    s.backbone.push_back({channels[i], 3, 1, 1, i == 1 || i == 3 || i == 6 || i == 9});
  return s;
}

std::string classic_net_prototxt(const classic_net_shape& s) {
  std::string out = fmt::format(
      "name: \"{}\"\n"
      "input: \"data\"\ninput_shape {{ dim: 1 dim: 3 dim: 224 dim: 224 }}\n"
      "input: \"im_info\"\ninput_shape {{ dim: 1 dim: 3 }}\n",
      s.name);
  std::string bottom = "data";
  for (std::size_t i = 0; i < s.backbone.size(); ++i) {
    const conv_stage& c = s.backbone[i];
    const std::string name = fmt::format("conv{}", i + 1);
    out += conv_layer(name, bottom, c.channels, c.kernel, c.stride, c.pad);
    out += relu_layer(name);
    bottom = name;
    if (c.pool) {
      const std::string pool = fmt::format("pool{}", i + 1);
      out += fmt::format(
          "layer {{\n  name: \"{0}\"\n  type: \"Pooling\"\n  bottom: \"{1}\"\n  top: \"{0}\"\n"
          "  pooling_param {{ pool: MAX kernel_size: 3 stride: 2 pad: 1 }}\n}}\n",
          pool, bottom);
      bottom = pool;
    }
  }
  // Kept apart from bottom, which moves on, since both the proposal layers and the detection head
  // read this blob.
  const std::string features = bottom;
  out += conv_layer("rpn_conv/3x3", features, s.rpn_channels, 3, 1, 1);
  out += relu_layer("rpn_conv/3x3");
  out += conv_layer("rpn_cls_score", "rpn_conv/3x3", 2 * ANCHORS, 1, 1, 0);
  out += conv_layer("rpn_bbox_pred", "rpn_conv/3x3", 4 * ANCHORS, 1, 1, 0);
  // Softmax works along the channel axis, so the 18 score channels are folded to 2 and unfolded
  // afterwards. On a 14x14 map 1x18x14x14 becomes 1x2x126x14 and then 1x18x14x14 again; in Caffe 0
  // copies a dimension and -1 is inferred.
  out += fmt::format(
      "layer {{\n  name: \"rpn_cls_score_reshape\"\n  type: \"Reshape\"\n"
      "  bottom: \"rpn_cls_score\"\n  top: \"rpn_cls_score_reshape\"\n"
      "  reshape_param {{ shape {{ dim: 0 dim: 2 dim: -1 dim: 0 }} }}\n}}\n"
      "layer {{\n  name: \"rpn_cls_prob\"\n  type: \"Softmax\"\n"
      "  bottom: \"rpn_cls_score_reshape\"\n  top: \"rpn_cls_prob\"\n}}\n"
      "layer {{\n  name: \"rpn_cls_prob_reshape\"\n  type: \"Reshape\"\n"
      "  bottom: \"rpn_cls_prob\"\n  top: \"rpn_cls_prob_reshape\"\n"
      "  reshape_param {{ shape {{ dim: 0 dim: {} dim: -1 dim: 0 }} }}\n}}\n",
      2 * ANCHORS);
  // Two spellings of the same step, with equal inputs and output: a built-in layer type or a
  // Python layer. These strings do not pass through fmt, so their braces are single.
  if (s.proposal_type)
    out +=
        "layer {\n  name: \"proposal\"\n  type: \"Proposal\"\n  bottom: \"rpn_cls_prob_reshape\"\n"
        "  bottom: \"rpn_bbox_pred\"\n  bottom: \"im_info\"\n  top: \"rois\"\n"
        "  proposal_param { feat_stride: 16 }\n}\n";
  else
    out +=
        "layer {\n  name: 'proposal'\n  type: 'Python'\n  bottom: 'rpn_cls_prob_reshape'\n"
        "  bottom: 'rpn_bbox_pred'\n  bottom: 'im_info'\n  top: 'rois'\n"
        "  python_param {\n    module: 'rpn.proposal_layer'\n    layer: 'ProposalLayer'\n"
        "    param_str: \"'feat_stride': 16\"\n  }\n}\n";
  // Leaves before region pooling, so pooled, res_blocks and fc have no effect on this head.
  // classic_net_weights returns early at the same point.
  if (s.rfcn_group > 0) return out + rfcn_layers(s, features);
  out += fmt::format(
      "layer {{\n  name: \"roi_pool5\"\n  type: \"ROIPooling\"\n  bottom: \"{}\"\n"
      "  bottom: \"rois\"\n  top: \"pool5\"\n"
      "  roi_pooling_param {{ pooled_w: {} pooled_h: {} spatial_scale: 0.0625 }}\n}}\n",
      features, s.pooled, s.pooled);
  bottom = "pool5";
  if (s.res_blocks > 0) out += residual_layers(s, bottom);
  for (std::size_t i = 0; i < s.fc.size(); ++i) {
    const std::string name = fmt::format("fc{}", i + 6);
    out += fc_layer(name, bottom, s.fc[i]);
    out += relu_layer(name);
    bottom = name;
  }
  out += fc_layer("cls_score", bottom, s.num_classes);
  out += fc_layer("bbox_pred", bottom, 4 * s.num_classes);
  out +=
      "layer {\n  name: \"cls_prob\"\n  type: \"Softmax\"\n  bottom: \"cls_score\"\n"
      "  top: \"cls_prob\"\n}\n";
  return out;
}

// All values come from one generator in the order the layers are added, so a shape and seed give
// the same weights each time. Inserting or moving a layer changes the values of those after it.
std::vector<layer_weights> classic_net_weights(const classic_net_shape& s, unsigned seed) {
  cv::RNG rng(seed);
  std::vector<layer_weights> out;
  // A stddev of 0 asks for sqrt(2 / fan_in), which keeps activations at a similar scale through
  // ReLU layers. Fan-in is the product of all axes but the first: a shape of 16x8x3x3 has 1152
  // values, a fan-in of 72 and a deviation of about 0.167. The bias has one zero per output.
  const auto add = [&](const std::string& name, const std::string& type,
                       std::vector<std::int64_t> shape, double stddev) {
    std::int64_t count = 1, fan_in = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      count *= shape[i];
      if (i > 0) fan_in *= shape[i];
    }
    weight_blob w{shape, std::vector<float>(static_cast<std::size_t>(count))};
    const double sd = stddev > 0 ? stddev : std::sqrt(2.0 / static_cast<double>(fan_in));
    for (float& v : w.data) v = static_cast<float>(rng.gaussian(sd));
    weight_blob b{{shape[0]}, std::vector<float>(static_cast<std::size_t>(shape[0]), 0.0f)};
    out.push_back({name, type, {std::move(w), std::move(b)}});
  };
  int channels = 3;
  for (std::size_t i = 0; i < s.backbone.size(); ++i) {
    const conv_stage& c = s.backbone[i];
    add(fmt::format("conv{}", i + 1), "Convolution", {c.channels, channels, c.kernel, c.kernel}, 0);
    channels = c.channels;
  }
  add("rpn_conv/3x3", "Convolution", {s.rpn_channels, channels, 3, 3}, 0);
  add("rpn_cls_score", "Convolution", {2 * ANCHORS, s.rpn_channels, 1, 1}, 0);
  // The small deviation keeps the predicted offsets low, so that boxes stay close to their
  // anchors.
  add("rpn_bbox_pred", "Convolution", {4 * ANCHORS, s.rpn_channels, 1, 1}, 0.01);
  if (s.rfcn_group > 0) {
    const int g2 = s.rfcn_group * s.rfcn_group;
    add("conv_new", "Convolution", {s.rpn_channels, channels, 1, 1}, 0);
    add("rfcn_cls", "Convolution", {g2 * s.num_classes, s.rpn_channels, 1, 1}, 0);
    add("rfcn_bbox", "Convolution", {g2 * 8, s.rpn_channels, 1, 1}, 0.01);
    return out;
  }
  // Inputs of the first fully connected layer after flattening: 32 * 7 * 7 = 1568 for the tiny
  // network. Residual blocks replace this by res_out, as their average pooling leaves one
  // position.
  int inputs = channels * s.pooled * s.pooled;
  const auto bn_scale = [&](const std::string& blob, int c) {
    // Caffe divides the stored mean and variance by the third blob, so a factor of 1 leaves them
    // as drawn. The variances start at 0.5 because the layer divides by their square root.
    weight_blob mean{{c}, std::vector<float>(static_cast<std::size_t>(c))},
        var{{c}, std::vector<float>(static_cast<std::size_t>(c))}, factor{{1}, {1.0f}};
    for (float& v : mean.data) v = static_cast<float>(rng.gaussian(0.1));
    for (float& v : var.data) v = static_cast<float>(rng.uniform(0.5, 1.5));
    out.push_back({"bn_" + blob, "BatchNorm", {std::move(mean), std::move(var), std::move(factor)}});
    weight_blob gamma{{c}, std::vector<float>(static_cast<std::size_t>(c))},
        beta{{c}, std::vector<float>(static_cast<std::size_t>(c))};
    for (float& v : gamma.data) v = static_cast<float>(rng.uniform(0.5, 1.0));
    for (float& v : beta.data) v = static_cast<float>(rng.gaussian(0.1));
    out.push_back({"scale_" + blob, "Scale", {std::move(gamma), std::move(beta)}});
  };
  if (s.res_blocks > 0) {
    int in = channels;
    for (int b = 0; b < s.res_blocks; ++b) {
      const std::string n = fmt::format("res5{}", static_cast<char>('a' + b));
      if (b == 0) {
        add(n + "_branch1", "Convolution", {s.res_out, in, 1, 1}, 0);
        bn_scale(n + "_branch1", s.res_out);
      }
      add(n + "_branch2a", "Convolution", {s.res_mid, in, 1, 1}, 0);
      bn_scale(n + "_branch2a", s.res_mid);
      add(n + "_branch2b", "Convolution", {s.res_mid, s.res_mid, 3, 3}, 0);
      bn_scale(n + "_branch2b", s.res_mid);
      add(n + "_branch2c", "Convolution", {s.res_out, s.res_mid, 1, 1}, 0);
      bn_scale(n + "_branch2c", s.res_out);
      in = s.res_out;
    }
    inputs = s.res_out;
  }
  for (std::size_t i = 0; i < s.fc.size(); ++i) {
    add(fmt::format("fc{}", i + 6), "InnerProduct", {s.fc[i], inputs}, 0);
    inputs = s.fc[i];
  }
  add("cls_score", "InnerProduct", {s.num_classes, inputs}, 0);
  add("bbox_pred", "InnerProduct", {4 * s.num_classes, inputs}, 0.01);
  return out;
}

// One k x k filter per channel, for a deconvolution that treats channels separately. With k = 4, f
// is 2 and c is 0.75, so the weights along one axis are 0.25, 0.75, 0.75, 0.25, and each cell is
// the product of its row and column weight.
weight_blob bilinear_upsampling_weights(int channels, int k) {
  weight_blob b{{channels, 1, k, k}, std::vector<float>(static_cast<std::size_t>(channels * k * k))};
  const int f = (k + 1) / 2;
  const double c = (2.0 * f - 1 - f % 2) / (2.0 * f);
  for (int ch = 0; ch < channels; ++ch)
    for (int y = 0; y < k; ++y)
      for (int x = 0; x < k; ++x)
        b.data[static_cast<std::size_t>((ch * k + y) * k + x)] =
            static_cast<float>((1 - std::abs(1.0 * x / f - c)) * (1 - std::abs(1.0 * y / f - c)));
  return b;
}

// Returns a reference into the caller's vector, so it is valid only until that vector reallocates.
// The first layer of that name wins.
layer_weights& weights_of(std::vector<layer_weights>& weights, const std::string& layer) {
  for (auto& l : weights)
    if (l.name == layer) return l;
  throw std::out_of_range(fmt::format("no weights for layer '{}'", layer));
}

// Both files are named after the shape, so a second network of the same name in dir replaces the
// first. The folder must already exist, and the weights are not compared with the shape here.
net_files write_classic_net(const classic_net_shape& shape, const std::vector<layer_weights>& weights,
                            const std::string& dir) {
  net_files files{fmt::format("{}/{}.prototxt", dir, shape.name),
                  fmt::format("{}/{}.caffemodel", dir, shape.name)};
  std::ofstream def(files.prototxt, std::ios::trunc);
  def << classic_net_prototxt(shape);
  if (!def) throw std::runtime_error(fmt::format("cannot write '{}'", files.prototxt));
  write_caffemodel(files.caffemodel, shape.name, weights);
  return files;
}

}  // namespace odp
