// Image prediction of the detector and its two hooks.
#include <od_pred/od_pred.h>
#include "detector/predict_image.h"

namespace odp {

pred_result od_pred::pred_img(const image& im_inp) { return predict_image(*this, im_inp); }

image od_pred::before_pred_image(const image& im_inp) { return im_inp; }

void od_pred::before_output_results(det_dict& /*result_dets*/) {}

}  // namespace odp
