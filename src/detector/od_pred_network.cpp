// Network start, im_detect and filter_result of the detector.
#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include <od_pred/log.h>
#include <od_pred/od_pred.h>
#include "detector/startup.h"
#include "network/caffe_net.h"
#include "network/class_columns.h"
#include "network/cfg.h"
#include "network/im_detect.h"
#include "pipeline/filter_result.h"

namespace odp {

void od_pred::init_caffe() {
  // Threads sharing this detector create its network once; the settings
  // object and the mode are the process's, shared by every detector.
  static std::mutex mode_selection;
  std::lock_guard<std::mutex> creating(_net_mutex);
  if (!_caffe_net) {
    log::debug("(In process {}) init caffe net for od pred", static_cast<long>(::getpid()));
    log::debug("{}", list_repr(module_search_path()));
    const auto prototxt = _args.text("prototxt");
    const auto caffemodel = _args.text("caffemodel");
    auto net = std::make_shared<caffe::Net>(prototxt.value_or(""), caffemodel.value_or(""),
                                            caffe::TEST, _backend);
    // A class the network has no column for is found now, before any image.
    check_class_columns(_model_index, net->num_classes(), net->prototxt());
    _caffe_net = std::move(net);
  }
  std::lock_guard<std::mutex> selecting(mode_selection);
  if (_args.equals_number("force_cpu", 1)) {
    cfg.USE_GPU_NMS = false;
    caffe::set_mode_cpu();
  } else {
    const auto gpu_id = _args.whole_int("gpu_id");
    cfg.USE_GPU_NMS = true;
    cfg.GPU_ID = gpu_id;
    caffe::set_mode_gpu();
    caffe::set_device(gpu_id);
  }
}

detect_output od_pred::im_detect(caffe::Net* net, const image& im) {
  if (!net) throw std::logic_error("im_detect: no network; init_caffe has not created one");
  im_detect_result r = odp::im_detect(*net, im);
  return {std::move(r.scores), std::move(r.boxes)};
}

det_dict od_pred::filter_result(const cv::Mat& cnn_scores, const cv::Mat& cnn_boxes) {
  return odp::filter_result(
      cnn_scores, cnn_boxes, _class_idxes,
      [this](std::int64_t idx) { return get_model_class_name(idx); },
      _args.number("nms_thresh"), _args.number("conf_thresh"));
}

}  // namespace odp
