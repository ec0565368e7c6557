// The folder run and its hooks: defaults that a derived detector replaces.
#include "detector/folder_run.h"
#include "batch/save_dir.h"
#include <od_pred/od_pred.h>

namespace odp {

void od_pred::pred_file() { run_folder(*this); }

std::string od_pred::get_pred_save_dir() {
  std::string dir = pred_save_dir_path(_args.text("pred_dir"), _args.text("img_dir"));
  make_save_dir(dir);
  return dir;
}

void od_pred::pred_file_startup(const std::vector<std::string>& /*names*/) {}

void od_pred::before_pred_file(const std::string& /*img_file*/) {}

void od_pred::after_pred_file(det_dict& /*dets*/, image& /*im_inp*/) {}

std::string od_pred::get_pred_result_text(const det_dict& dets, const image& /*im_inp*/) {
  return dets.empty() ? "None" : "Found";
}

std::string od_pred::get_pred_file_prefix(const det_dict& /*dets*/, const image& /*im_inp*/,
                                          const std::string& result_text) {
  return result_text + "_";
}

void od_pred::pred_file_teardown() {}

std::vector<std::string> od_pred::get_summary_text_lines() { return {}; }

}  // namespace odp
