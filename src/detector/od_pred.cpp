// Construction, options and class lookups of the detector.
#include <od_pred/od_pred.h>

#include <algorithm>
#include <stdexcept>

#include "detector/options.h"
#include "detector/startup.h"

namespace odp {

od_pred::od_pred(std::shared_ptr<const model_config> config,
                 std::optional<std::vector<std::string>> args) {
  silence_network_logging();
  if (!config) throw std::invalid_argument("od_pred needs a model configuration, got none");
  _model_config = std::move(config);
  _model_index = _model_config->get_model_index();
  _model_color = _model_config->get_model_color();
  _model_confidence = _model_config->get_model_confidence();
  for (const auto& entry : _model_index) _class_idxes.push_back(entry.second);
  std::sort(_class_idxes.begin(), _class_idxes.end());
  _caffe_net.reset();
  _parse_args(std::move(args));
}

od_pred::~od_pred() = default;

void od_pred::_parse_args(std::optional<std::vector<std::string>> args) {
  if (!args) {
    const auto& own = process_args();
    args.emplace(own.begin() + (own.empty() ? 0 : 1), own.end());
  }
  _args = parse_options(*args);
}

void od_pred::set_args(const ordered_map<std::string, option_value>& params_dict) {
  for (const auto& [name, value] : params_dict)
    if (_args.has(name)) _args.set(name, value);
}

void od_pred::set_arg(const std::string& k, option_value v) { _args.set(k, std::move(v)); }

std::optional<std::string> od_pred::get_model_class_name(std::int64_t class_idx) const {
  for (const auto& [name, idx] : _model_index)
    if (idx == class_idx) return name;
  return std::nullopt;
}

std::optional<std::int64_t> od_pred::get_model_class_idx(const std::string& class_name) const {
  auto it = _model_index.find(class_name);
  if (it == _model_index.end()) return std::nullopt;
  return it->second;
}

}  // namespace odp
