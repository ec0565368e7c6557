// PENDING: temporary bodies until the outputs operations are built.
#include <stdexcept>

#include "detector/od_pred.h"

namespace odp {

void od_pred::save_pred_img(const det_dict& dets, image& im_inp, const std::string& im_name, const std::string& dir_suffix, bool save_data) {
  throw std::logic_error("save_pred_img is not built yet");
}

cv::Point od_pred::get_label_text_loc(const image& im_inp, const bbox_i& bbox) {
  throw std::logic_error("get_label_text_loc is not built yet");
}

void od_pred::save_mark_img(image& im_mark, const std::string& im_name, const mark_group& marks, const std::string& dir_suffix, bool save_data) {
  throw std::logic_error("save_mark_img is not built yet");
}

void od_pred::save_label_files(const det_dict& dets, const image& im_inp, const std::string& im_name, const std::string& dir_suffix) {
  throw std::logic_error("save_label_files is not built yet");
}

void od_pred::_show_img(const image& im_inp, const std::optional<std::string>& msg) {
  throw std::logic_error("_show_img is not built yet");
}

}  // namespace odp
