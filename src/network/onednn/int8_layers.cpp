/*
 * Picks the layers of one kind that can run on 8-bit inputs and works out their scales. Ranges are
 * looked up by blob name alone, so a layer's place in the list matters as much as its kind.
 * int8_reads names the blobs whose ranges are needed, check_int8_ranges vets them, and plan_int8
 * then fills each layer's int8 field, looking ahead to see whether an output can stay in 8 bits.
 * Whether an input is unsigned is found by walking back through the layers that write it, unless
 * the caller supplies sign_of.
 */
#include "network/onednn/int8_layers.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"

namespace odp::onednn {

bool runs_in_int8(const std::vector<parsed_layer>& layers, std::size_t i, layer_kind kind) {
  const parsed_layer& l = layers.at(i);
  if (l.kind != kind || l.bottoms.empty()) return false;
  const std::string& blob = l.bottoms[0];
  // Only later writers matter: an earlier in-place ReLU has already run when this layer reads the
  // blob.
  for (std::size_t j = i + 1; j < layers.size(); ++j)
    if (writes(layers[j], blob)) return false;
  return true;
}

std::vector<std::string> int8_reads(const std::vector<parsed_layer>& layers, layer_kind kind) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < layers.size(); ++i)
    if (runs_in_int8(layers, i, kind) && std::find(out.begin(), out.end(), layers[i].bottoms[0]) == out.end())
      out.push_back(layers[i].bottoms[0]);
  return out;
}

void check_int8_ranges(const std::vector<std::string>& inputs, const int8_ranges& ranges) {
  for (const auto& blob : inputs) {
    const auto it = ranges.by_blob.find(blob);
    if (it == ranges.by_blob.end())
      throw std::runtime_error(fmt::format("int8 ranges: no range for blob '{}', which an int8 layer reads", blob));
    // The range becomes a divisor in int8_description: zero would make the scale infinite, an
    // infinite range would make it zero.
    if (!std::isfinite(it->second) || !(it->second > 0))
      throw std::runtime_error(
          fmt::format("int8 ranges: the range {} of blob '{}' is not a finite number above 0", it->second, blob));
  }
}

namespace {

// The scale and sign the int8 layers reading `blob` (from layer `from` on)
// quantise it with, where only int8 layers read it, directly or through
// max pooling, all with the same scale; else nothing.
struct quantised_as {
  float scale;
  bool is_unsigned;
};

// Walks forward over the readers of `blob` and gives up at the first one that needs fp32 or wants
// another scale. It recurses from the pooling's own index, so `from` rises with each call and the
// walk ends.
std::optional<quantised_as> read_only_by_int8(const std::vector<parsed_layer>& layers, std::size_t from,
                                              const std::string& blob, const int8_ranges& ranges,
                                              const std::vector<std::string>& outputs,
                                              const std::function<bool(std::size_t)>& sign_of) {
  if (std::find(outputs.begin(), outputs.end(), blob) != outputs.end()) return std::nullopt;
  std::optional<quantised_as> agreed;
  bool read = false;
  // One output can hold one quantisation only. If a convolution reads the blob with range 4 and
  // another reads its pooled copy with range 3, both unsigned, the scales are 63.75 and 85, and
  // the output stays fp32.
  const auto agree = [&](const quantised_as& q) {
    if (agreed && (agreed->scale != q.scale || agreed->is_unsigned != q.is_unsigned)) return false;
    agreed = q;
    return true;
  };
  for (std::size_t j = from + 1; j < layers.size(); ++j) {
    const parsed_layer& l = layers[j];
    if (!reads(l, blob)) {
      if (writes(l, blob)) return std::nullopt;  // rewritten later
      continue;
    }
    read = true;
    if (writes(l, blob)) return std::nullopt;  // in place
    // A second bottom is a value added to the convolution's result, not its quantised input, so a
    // blob read there does not qualify.
    if (l.kind == layer_kind::convolution && l.bottoms[0] == blob && (l.bottoms.size() < 2 || l.bottoms[1] != blob) &&
        runs_in_int8(layers, j, l.kind)) {
      const auto r = ranges.by_blob.find(blob);
      // plan_int8 leaves a reader without a range in fp32, so it could not take 8-bit values.
      if (r == ranges.by_blob.end()) return std::nullopt;
      const bool u = sign_of ? sign_of(j) : non_negative(layers, j, blob);
      if (!agree({(u ? 255.f : 127.f) / r->second, u})) return std::nullopt;
      continue;
    }
    // Max pooling only selects values, so their scale still holds after it; average pooling ends
    // in the refusal below.
    if (l.kind == layer_kind::pooling && l.pool.max && l.tops.size() == 1) {
      const auto next = read_only_by_int8(layers, j, l.tops[0], ranges, outputs, sign_of);
      if (!next || !agree(*next)) return std::nullopt;
      continue;
    }
    return std::nullopt;
  }
  if (!read) return std::nullopt;
  return agreed;
}

}  // namespace

// Recursion continues from the writer's own position, so a name that is rewritten in place
// resolves to the values that writer read.
bool non_negative(const std::vector<parsed_layer>& layers, std::size_t i, const std::string& blob,
                  const std::set<std::string>& inputs) {
  std::size_t j = std::min(i, layers.size());
  while (j > 0 && !writes(layers[j - 1], blob)) --j;
  if (j == 0) return inputs.count(blob) > 0;  // an input of the sequence
  const parsed_layer& w = layers[j - 1];
  const auto all_inputs = [&] {
    return std::all_of(w.bottoms.begin(), w.bottoms.end(),
                       [&](const std::string& b) { return non_negative(layers, j - 1, b, inputs); });
  };
  switch (w.kind) {
    case layer_kind::convolution:
    case layer_kind::inner_product:
      // A value added from a second bottom has a sign that is not examined here, so the answer is
      // then no.
      return w.relu_after && w.relu_slope == 0 && w.bottoms.size() < 2;
    case layer_kind::relu:
      return w.negative_slope == 0;
    case layer_kind::pooling:
    case layer_kind::dropout:
    case layer_kind::concat:
    case layer_kind::split:
    case layer_kind::slice:
    case layer_kind::flatten:
    case layer_kind::reshape:
      return all_inputs();
    case layer_kind::roi_pooling:
      return !w.bottoms.empty() && non_negative(layers, j - 1, w.bottoms[0], inputs);
    // A needless no costs one bit of resolution, while a wrong yes would clip negative values to 0
    // in u8.
    default:
      return false;
  }
}

std::vector<float> int8_weight_scales(const cv::Mat& weights, int outputs) {
  std::vector<float> out(static_cast<std::size_t>(std::max(outputs, 0)), 1.f);
  if (outputs <= 0 || weights.empty()) return out;
  const std::size_t per = weights.total() / static_cast<std::size_t>(outputs);
  const float* w = weights.ptr<float>();
  for (int o = 0; o < outputs; ++o) {
    float top = 0;
    // Weights 0.5 and -0.25 give a top of 0.5 and a scale of 254, so the larger one lands on 127.
    for (std::size_t k = 0; k < per; ++k) top = std::max(top, std::abs(w[static_cast<std::size_t>(o) * per + k]));
    if (top > 0 && std::isfinite(top)) out[static_cast<std::size_t>(o)] = 127.f / top;
  }
  return out;
}

int8_layer int8_description(const parsed_layer& l, float range, bool is_unsigned) {
  int8_layer q;
  q.src_unsigned = is_unsigned;
  q.src_scale = (is_unsigned ? 255.f : 127.f) / range;
  const int outs = l.kind == layer_kind::convolution ? l.conv.outputs : l.outputs;
  q.weight_scales = int8_weight_scales(l.weights, outs);
  if (!l.bias.empty()) {
    const float* b = l.bias.ptr<float>();
    // The bias joins the s32 sum, so it takes both scales: with range 4 unsigned (63.75) and
    // weight scale 254, a bias of 0.1 becomes 1619.25.
    for (int o = 0; o < outs; ++o) q.bias.push_back(b[o] * q.src_scale * q.weight_scales[static_cast<std::size_t>(o)]);
  }
  return q;
}

std::vector<const parsed_layer*> plan_int8(std::vector<parsed_layer>& layers, layer_kind kind,
                                           const int8_ranges& ranges, const std::vector<std::string>& outputs,
                                           const std::function<bool(std::size_t)>& sign_of) {
  // These pointers go into `layers`, so they hold only until that vector is resized or its
  // elements are moved.
  std::vector<const parsed_layer*> left;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    parsed_layer& l = layers[i];
    const bool computes = l.kind == layer_kind::convolution || l.kind == layer_kind::deconvolution ||
                          l.kind == layer_kind::inner_product;
    if (!runs_in_int8(layers, i, kind)) {
      if (computes) left.push_back(&l);
      continue;
    }
    const std::string& blob = l.bottoms[0];
    const auto r = ranges.by_blob.find(blob);
    if (r == ranges.by_blob.end()) {
      left.push_back(&l);
      continue;
    }
    int8_layer q = int8_description(l, r->second, sign_of ? sign_of(i) : non_negative(layers, i, blob));
    // A convolution adding its result to another value writes fp32.
    if (l.kind == layer_kind::convolution && l.bottoms.size() == 1 && l.tops.size() == 1)
      if (const auto next = read_only_by_int8(layers, i, l.tops[0], ranges, outputs, sign_of)) {
        // The look-ahead uses the same range and sign rule as the reader's own description, so
        // this dst_scale equals the src_scale that reader gets.
        q.dst = next->is_unsigned ? int8_output::u8 : int8_output::s8;
        q.dst_scale = next->scale;
      }
    l.int8 = std::make_shared<const int8_layer>(std::move(q));
  }
  return left;
}

}  // namespace odp::onednn
