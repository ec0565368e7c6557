// PENDING: temporary bodies until the batch operations are built.
#include <stdexcept>

#include "detector/od_pred.h"

namespace odp {

void od_pred::pred_file() {
  throw std::logic_error("pred_file is not built yet");
}

std::string od_pred::get_pred_save_dir() {
  throw std::logic_error("get_pred_save_dir is not built yet");
}

void od_pred::pred_file_startup(const std::vector<std::string>& names) {
  throw std::logic_error("pred_file_startup is not built yet");
}

void od_pred::before_pred_file(const std::string& img_file) {
  throw std::logic_error("before_pred_file is not built yet");
}

void od_pred::after_pred_file(det_dict& dets, image& im_inp) {
  throw std::logic_error("after_pred_file is not built yet");
}

std::string od_pred::get_pred_result_text(const det_dict& dets, const image& im_inp) {
  throw std::logic_error("get_pred_result_text is not built yet");
}

std::string od_pred::get_pred_file_prefix(const det_dict& dets, const image& im_inp, const std::string& result_text) {
  throw std::logic_error("get_pred_file_prefix is not built yet");
}

void od_pred::pred_file_teardown() {
  throw std::logic_error("pred_file_teardown is not built yet");
}

std::vector<std::string> od_pred::get_summary_text_lines() {
  throw std::logic_error("get_summary_text_lines is not built yet");
}

}  // namespace odp
