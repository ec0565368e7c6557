#include "network/regions/proposal_params.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "network/cfg.h"

namespace odp {

proposal_params::proposal_params()
    : pre_nms_top_n(fast_rcnn_config::TEST_RPN_PRE_NMS_TOP_N),
      post_nms_top_n(fast_rcnn_config::TEST_RPN_POST_NMS_TOP_N),
      nms_thresh(fast_rcnn_config::TEST_RPN_NMS_THRESH),
      min_size(fast_rcnn_config::TEST_RPN_MIN_SIZE) {}

namespace {

// Python tuples "(a, b)" as YAML flow lists "[a, b]"; quoted text is kept.
std::string tuples_as_lists(const std::string& text) {
  std::string out = text;
  char quote = 0;
  for (char& c : out) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      c = '[';
    } else if (c == ')') {
      c = ']';
    }
  }
  return out;
}

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// A plain (unquoted) YAML scalar read as a number; quoted text is a string,
// as Python's reader gives it.
bool number_of(const YAML::Node& n, double& out) {
  if (!n.IsScalar() || n.Tag() == "!") return false;
  try {
    out = n.as<double>();
  } catch (const YAML::Exception&) {
    return false;
  }
  return std::isfinite(out);
}

}  // namespace

proposal_params parse_proposal_param_str(const std::string& param_str, const std::string& layer) {
  const auto bad = [&](const std::string& why) {
    return std::invalid_argument(fmt::format("proposal layer '{}': param_str \"{}\" is not understood: {}",
                                             layer, param_str, why));
  };
  proposal_params p;
  if (blank(param_str)) return p;
  const std::string text = tuples_as_lists(param_str);
  // A text that is not a map in braces is tried first as the inside of
  // one (the bare single-line form), then as a document of its own (a
  // block map).
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  YAML::Node root;
  std::string failure;
  // A map with a key and no value is no reading of the text: "16" in
  // braces would be the map {16: null}.
  const auto load = [&](const std::string& doc) {
    try {
      root = YAML::Load(doc);
      if (!root.IsMap()) return false;
      for (const auto& entry : root)
        if (entry.second.IsNull()) return false;
      return true;
    } catch (const YAML::Exception& e) {
      failure = e.msg;
      return false;
    }
  };
  const bool braced = text[first] == '{';
  if (!(braced ? load(text) : (load("{" + text + "}") || load(text)))) {
    if (!failure.empty() && !root.IsDefined()) throw bad(failure);
    if (!root.IsMap()) throw bad("expected a dict of 'feat_stride', 'scales' and 'ratios'");
  }
  if (root.size() == 0) throw bad("it gives none of 'feat_stride', 'scales' and 'ratios'");

  std::set<std::string> seen;
  const auto numbers = [&](const std::string& key, const YAML::Node& v) {
    std::vector<float> out;
    double x = 0;
    if (v.IsSequence()) {
      for (const auto& e : v) {
        if (!number_of(e, x)) throw bad(fmt::format("'{}' must be a number or a list of numbers", key));
        out.push_back(static_cast<float>(x));
      }
    } else if (number_of(v, x)) {
      out.push_back(static_cast<float>(x));
    } else {
      throw bad(fmt::format("'{}' must be a number or a list of numbers", key));
    }
    if (out.empty()) throw bad(fmt::format("'{}' must not be empty", key));
    for (float f : out)
      if (!(f > 0)) throw bad(fmt::format("'{}' must be positive", key));
    return out;
  };
  for (const auto& entry : root) {
    std::string key;
    if (!entry.first.IsScalar()) throw bad("a key is not a name");
    key = entry.first.Scalar();
    if (!seen.insert(key).second) throw bad(fmt::format("'{}' is given twice", key));
    const YAML::Node& v = entry.second;
    if (key == "feat_stride") {
      double x = 0;
      if (!number_of(v, x) || x != std::floor(x) || x < 1 || x > 1 << 20)
        throw bad("'feat_stride' must be a whole number of at least 1");
      p.feat_stride = static_cast<int>(x);
    } else if (key == "scales") {
      p.scales = numbers(key, v);
    } else if (key == "ratios") {
      p.ratios = numbers(key, v);
    } else {
      throw bad(fmt::format("unknown key '{}' (the keys are 'feat_stride', 'scales' and 'ratios')", key));
    }
  }
  return p;
}

std::string describe(const proposal_params& p) {
  return fmt::format(
      "feat_stride {}, scales [{}], ratios [{}], base_size {}, pre_nms_top_n {}, post_nms_top_n {}, "
      "nms_thresh {}, min_size {}",
      p.feat_stride, fmt::join(p.scales, ", "), fmt::join(p.ratios, ", "), p.base_size,
      p.pre_nms_top_n, p.post_nms_top_n, p.nms_thresh, p.min_size);
}

}  // namespace odp
