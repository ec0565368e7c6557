/*
 * Produces the two halves of a Caffe layer separately: its weights as data for the caffemodel
 * writer, and its definition as prototxt text. Caffe pairs the two by layer name, so a test gives
 * both the same one. The functions keep no state, and a fixed seed makes the weights repeatable.
 */
#pragma once
// Small layer definitions for the network tests: random weights of a given
// shape, and the text of a Convolution or of any layer reading
// comma-separated bottoms.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "testkit/caffemodel_writer.h"

namespace odp {

// The value count is the product of the dimensions, so an empty shape yields one value.
inline weight_blob random_blob(std::vector<std::int64_t> shape, unsigned seed, double lo = -1, double hi = 1) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  weight_blob b{shape, std::vector<float>(static_cast<std::size_t>(n))};
  cv::RNG rng(seed);
  for (float& v : b.data) v = static_cast<float>(rng.uniform(lo, hi));
  return b;
}

inline layer_weights conv_weights(const std::string& name, int out, int in_per_group, int kh, int kw, bool bias,
                                  unsigned seed) {
  layer_weights w{name, "Convolution", {random_blob({out, in_per_group, kh, kw}, seed)}};
  // One bias per output channel, drawn from the next seed so that it does not repeat the kernel's
  // first values.
  if (bias) w.blobs.push_back(random_blob({out}, seed + 1));
  return w;
}

// The same with a square kernel.
inline layer_weights conv_weights(const std::string& name, int out, int in_per_group, int k, bool bias, unsigned seed) {
  return conv_weights(name, out, in_per_group, k, k, bias, seed);
}

inline std::string conv(const std::string& name, const std::string& bottom, const std::string& params) {
  // Doubled braces are fmt's escape for literal ones. The top takes the layer's name, which is
  // what a following layer gives as its bottom.
  return fmt::format("layer {{ name: \"{0}\" type: \"Convolution\" bottom: \"{1}\" top: \"{0}\" "
                     "convolution_param {{ {2} }} }}\n",
                     name, bottom, params);
}

inline std::string layer(const std::string& name, const std::string& type, const std::string& bottoms,
                         const std::string& top, const std::string& params = "") {
  std::string b;
  std::size_t start = 0;
  // For `a,b` the passes take `a` and `b`, then `start` is 4, past the size of 3. The `min` turns
  // a missing comma into the end of the text.
  while (start <= bottoms.size()) {
    const std::size_t end = std::min(bottoms.find(',', start), bottoms.size());
    b += fmt::format("bottom: \"{}\" ", bottoms.substr(start, end - start));
    start = end + 1;
  }
  return fmt::format("layer {{ name: \"{}\" type: \"{}\" {} top: \"{}\" {} }}\n", name, type, b, top, params);
}

}  // namespace odp
