// PENDING: temporary bodies until the pipeline operations are built.
#include <stdexcept>

#include "detector/od_pred.h"

namespace odp {

pred_result od_pred::pred_img(const image& im_inp) {
  throw std::logic_error("pred_img is not built yet");
}

image od_pred::before_pred_image(const image& im_inp) {
  throw std::logic_error("before_pred_image is not built yet");
}

void od_pred::before_output_results(det_dict& result_dets) {
  throw std::logic_error("before_output_results is not built yet");
}

}  // namespace odp
