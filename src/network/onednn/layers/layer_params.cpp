/*
 * Turns a layer's parameters, held as pairs of path and text, into checked C++ values for the
 * parse rules. The lookups rest on texts(), which gathers the values of one exact path: numbers()
 * converts them, and number(), whole() and pair() build on that, while text() and flag() stay with
 * strings. A value that cannot be read throws refused instead of giving way to the default. The
 * free functions at the end fetch and describe OpenCV's weight blobs.
 */
#include "network/onednn/layers/layer_params.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace odp::onednn {
namespace {

int whole_of(double v, const std::string& key) {
  // The bound keeps the cast to int in range: 3.0 gives 3, while 2.5 and 2000000 are refused.
  if (v != std::floor(v) || std::abs(v) > 1e6)
    throw refused{refusal::parameter, fmt::format("'{}' is not a whole number", key)};
  return static_cast<int>(v);
}

}  // namespace

std::vector<std::string> layer_params::texts(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : d_.params)
    if (k == key) out.push_back(v);
  return out;
}

std::vector<double> layer_params::numbers(const std::string& key) const {
  std::vector<double> out;
  for (const auto& t : texts(key)) {
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // strtod leaves end on the terminator of an empty text, so emptiness needs its own test. *end
    // catches a tail as in '3x', isfinite catches inf, nan and overflow.
    if (t.empty() || *end != '\0' || !std::isfinite(v))
      throw refused{refusal::parameter, fmt::format("'{}' is not a number: '{}'", key, t)};
    out.push_back(v);
  }
  return out;
}

double layer_params::number(const std::string& key, double fallback) const {
  const auto v = numbers(key);
  return v.empty() ? fallback : v.back();
}

int layer_params::whole(const std::string& key, int fallback) const { return whole_of(number(key, fallback), key); }

std::string layer_params::text(const std::string& key, const std::string& fallback) const {
  const auto v = texts(key);
  return v.empty() ? fallback : v.back();
}

bool layer_params::flag(const std::string& key, bool fallback) const {
  const std::string t = text(key, fallback ? "true" : "false");
  if (t != "true" && t != "false")
    throw refused{refusal::parameter, fmt::format("'{}' is not true or false", key)};
  return t == "true";
}

void layer_params::pair(const std::string& prefix, const std::string& key, int fallback, int& h, int& w) const {
  const std::string hk = prefix + key + "_h", wk = prefix + key + "_w";
  // Either key is enough to leave the repeated key unread: with only pad_h: 2 given, h is 2 and w
  // is the fallback.
  if (has(hk) || has(wk)) {
    h = whole(hk, fallback);
    w = whole(wk, fallback);
    return;
  }
  const auto v = numbers(prefix + key);
  if (v.size() > 2)
    throw refused{refusal::parameter, fmt::format("'{}{}' has more than two values", prefix, key)};
  h = v.empty() ? fallback : whole_of(v[0], key);
  // With one value back() is v[0] again, so 3 gives 3 x 3; the values 3 and 5 give h = 3, w = 5.
  w = v.empty() ? fallback : whole_of(v.back(), key);
}

std::optional<std::string> layer_params::unknown(const std::string& prefix,
                                                 std::initializer_list<const char*> known) const {
  for (const auto& [k, v] : d_.params) {
    if (k.rfind(prefix, 0) != 0) {
      // Other messages: weight fillers and learning rates do not matter
      // at test time.
      if (k.rfind("param.", 0) == 0 || k.rfind("include.", 0) == 0) continue;
      const std::string top = k.substr(0, k.find('.'));
      // Another kind's message counts as extra: 'pooling_param.pool' is returned for the prefix
      // 'lrn_param.', while a top-level field without the suffix is passed over.
      if (top.size() > 6 && top.compare(top.size() - 6, 6, "_param") == 0) return k;
      continue;
    }
    const std::string rest = k.substr(prefix.size());
    bool ok = false;
    // The added dot lets 'filler' cover 'filler.value' but not 'filler_x'.
    for (const char* n : known) ok = ok || rest == n || rest.rfind(std::string(n) + ".", 0) == 0;
    if (!ok) return k;
  }
  return std::nullopt;
}

void layer_params::only(const std::string& prefix, std::initializer_list<const char*> known) const {
  if (const auto extra = unknown(prefix, known))
    throw refused{refusal::parameter, fmt::format("parameter '{}'", *extra)};
}

std::string blob_shape_text(const cv::Mat& m) {
  std::string s;
  for (int i = 0; i < m.dims; ++i) s += (i ? " x " : "") + std::to_string(m.size[i]);
  return s.empty() ? "none" : s;
}

cv::Mat loaded_blob(const cv::Ptr<cv::dnn::Layer>& l, std::size_t i) {
  if (!l || l->blobs.size() <= i) return {};
  cv::Mat m = l->blobs[i];
  if (m.type() != CV_32F) throw refused{refusal::weights, "weights are not 32-bit floats"};
  // A continuous blob comes back as a header on the layer's own values, so a caller that wants its
  // own copy must clone it.
  return m.isContinuous() ? m : m.clone();
}

}  // namespace odp::onednn
