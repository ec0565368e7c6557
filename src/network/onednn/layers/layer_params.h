#pragma once
// What the kinds' parse rules share: a layer's parameters by path with
// Caffe's defaults, its weights from OpenCV's layer, and the refusal a rule
// throws when the layer takes a form the back end does not run.
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "network/files/net_definition.h"
#include "network/onednn/parsed_layer.h"

namespace odp::onednn {

// Thrown by a parse rule; read_parsed_layer turns it into unsupported_layer.
struct refused {
  refusal why;
  std::string detail;
};

// The parameters of one layer, by path ("convolution_param.pad").
class layer_params {
 public:
  explicit layer_params(const layer_decl& d) : d_(d) {}

  std::vector<std::string> texts(const std::string& key) const;
  bool has(const std::string& key) const { return !texts(key).empty(); }
  std::vector<double> numbers(const std::string& key) const;
  double number(const std::string& key, double fallback) const;
  int whole(const std::string& key, int fallback) const;
  std::string text(const std::string& key, const std::string& fallback) const;
  bool flag(const std::string& key, bool fallback) const;
  // A 2-D spatial parameter: `key_h`/`key_w`, else the repeated `key`
  // (one value for both, or height then width).
  void pair(const std::string& prefix, const std::string& key, int fallback, int& h, int& w) const;
  // Any parameter under `prefix` outside `known`, or of another layer
  // kind's message.
  std::optional<std::string> unknown(const std::string& prefix, std::initializer_list<const char*> known) const;
  // Throws a refusal for a parameter unknown() finds.
  void only(const std::string& prefix, std::initializer_list<const char*> known) const;

 private:
  const layer_decl& d_;
};

// Blob `i` of OpenCV's layer `l` (empty when it has none), continuous.
cv::Mat loaded_blob(const cv::Ptr<cv::dnn::Layer>& l, std::size_t i);

// "O x I x kh x kw", or "none".
std::string blob_shape_text(const cv::Mat& m);

}  // namespace odp::onednn
