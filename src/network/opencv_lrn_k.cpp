#include "network/opencv_lrn_k.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <opencv2/dnn/all_layers.hpp>

namespace odp {

float declared_lrn_k(const layer_decl& layer) {
  std::string text;
  bool given = false;
  for (const auto& [key, value] : layer.params)
    if (key == "lrn_param.k") {
      text = value;
      given = true;
    }
  if (!given) return 1.0f;
  // The text format writes a float as a number with an optional 'f'.
  std::string number = text;
  if (!number.empty() && (number.back() == 'f' || number.back() == 'F')) number.pop_back();
  char* end = nullptr;
  const double k = std::strtod(number.c_str(), &end);
  if (number.empty() || *end != '\0' || !std::isfinite(k))
    throw std::runtime_error(
        fmt::format("layer '{}' (LRN) has lrn_param k '{}', which is not a number", layer.name, text));
  return static_cast<float>(k);
}

void set_lrn_k(const net_decl& def, std::initializer_list<cv::dnn::Net*> nets) {
  for (cv::dnn::Net* net : nets) {
    if (!net || net->empty()) continue;
    for (const layer_decl& d : def.layers) {
      if (d.type != "LRN") continue;
      const int id = net->getLayerId(d.name);
      if (id < 0) continue;  // in the other part of a cut network
      auto* lrn = dynamic_cast<cv::dnn::LRNLayer*>(net->getLayer(id).get());
      // OpenCV's type 0 is across channels; its within-channel form keeps
      // k = 1, as Caffe's does.
      if (!lrn || lrn->type != 0) continue;
      lrn->bias = declared_lrn_k(d);
    }
  }
}

}  // namespace odp
