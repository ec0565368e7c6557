#pragma once
// The detector: the one object through which hosts use the system.
//
// Every operation is a virtual method, and operations call each other through
// the object, so a derived detector's versions take effect. Method bodies
// stay short: they read the options or hooks they need and call the free
// function of their subsystem.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/det.h"
#include "common/image.h"
#include "common/option_value.h"
#include "network/model_config.h"

namespace odp {

namespace caffe {
class Net;
}

// Raw network output for one image: scores R x K, boxes R x 4K (CV_32F).
struct detect_output {
  cv::Mat scores;
  cv::Mat boxes;
};

class od_pred {
 public:
  // Asks the configuration for its three mappings, then parses `args` (the
  // process's own arguments when absent). Throws usage_error on bad options.
  od_pred(std::shared_ptr<const model_config> config,
          std::optional<std::vector<std::string>> args);
  virtual ~od_pred();

  od_pred(const od_pred&) = delete;
  od_pred& operator=(const od_pred&) = delete;

  // ---- settings and lookups
  virtual void _parse_args(std::optional<std::vector<std::string>> args);
  // Existing fields take the values unchanged; unknown keys are ignored.
  virtual void set_args(const ordered_map<std::string, option_value>& params_dict);
  // Sets (or creates) one field, unchecked.
  virtual void set_arg(const std::string& k, option_value v);
  // First class name (in the mapping's order) with this index, if any.
  virtual std::optional<std::string> get_model_class_name(std::int64_t class_idx) const;
  virtual std::optional<std::int64_t> get_model_class_idx(const std::string& class_name) const;

  // ---- network
  // Creates the network on first use; selects processor or graphics card on
  // every call.
  virtual void init_caffe();
  // One image through the network: the seam that tests drive with known
  // arrays.
  virtual detect_output im_detect(caffe::Net& net, const image& im);
  // Raw scores and boxes of one tile to a detection table.
  virtual det_dict filter_result(const cv::Mat& cnn_scores, const cv::Mat& cnn_boxes);

  // ---- attributes
  std::shared_ptr<const model_config> _model_config;
  class_index_map _model_index;
  class_color_map _model_color;
  class_confidence_map _model_confidence;
  std::vector<std::int64_t> _class_idxes;
  std::shared_ptr<caffe::Net> _caffe_net;  // empty until init_caffe creates it
  options_record _args;
  std::string _save_dir;
};

}  // namespace odp
