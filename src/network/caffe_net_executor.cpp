// Further executors of one loaded network, sharing its weights.
#include <fmt/format.h>

#include "common/signals_held.h"
#include "network/caffe_net.h"
#include "network/onednn/dnnl_net.h"
#include <od_pred/log.h>

namespace odp::caffe {

std::shared_ptr<Net> Net::executor_of(const std::shared_ptr<Net>& source) {
  if (!source) return nullptr;
  const signals_held held;
  // An executor of an executor reads the first net's weights.
  const std::shared_ptr<Net> first = source->source_ ? source->source_ : source;
  // Holding the first net's forward lock keeps its calls one after another with this step, so its
  // oneDNN network and fields do not change while they are read and copied.
  std::lock_guard<std::mutex> lock(first->forward_mutex_);
  // Null, not an exception, tells the caller that the weights cannot be shared; the same goes for
  // a null from the oneDNN network below.
  if (!first->onednn_) return nullptr;
  std::unique_ptr<onednn::dnnl_net> dnnl = first->onednn_->executor();
  if (!dnnl) return nullptr;
  // The default constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Net> e(new Net());
  e->prototxt_ = first->prototxt_;
  e->caffemodel_ = first->caffemodel_;
  e->heads_ = first->heads_;
  e->trunk_layers_ = first->trunk_layers_;
  e->info_shape_ = first->info_shape_;
  e->inputs_ = first->inputs_;
  e->def_ = first->def_;
  e->rois_layer_ = first->rois_layer_;
  e->cls_prob_layer_ = first->cls_prob_layer_;
  e->bbox_pred_layer_ = first->bbox_pred_layer_;
  e->num_classes_ = first->num_classes_;
  e->bbox_columns_ = first->bbox_columns_;
  e->precision_ = first->precision_;
  e->onednn_ = std::move(dnnl);
  // Holds `first` even when `source` is itself an executor, so links never grow beyond one step.
  e->source_ = first;
  return e;
}

Net& Net::opencv_copy() {
  if (!opencv_copy_) {
    log::debug("network '{}': a pass in a graphics-card mode on a network whose weights oneDNN holds (read "
               "from the file, or shared with another executor) loads an OpenCV copy of the network of its own",
               prototxt_);
    // If this constructor throws, the pointer stays null and the next call tries the load again.
    opencv_copy_.reset(new Net(prototxt_, caffemodel_, TEST, network_backend::opencv, precision_));
  }
  return *opencv_copy_;
}

}  // namespace odp::caffe
