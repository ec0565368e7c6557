// Which outputs a predicted image gets.
#include "run/output_plan.h"

namespace odp {

// Turns the three save switches into an ordered list of operation, source table and name suffix.
// Label files are planned only beside the images of save_img or save_mark, so save_label on its
// own gives an empty plan.
std::vector<planned_output> plan_outputs(bool save_img, bool save_mark, bool save_label) {
  std::vector<planned_output> plan;
  if (save_img) {
    plan.push_back({output_op::pred_img, output_table::dets, ""});
    if (save_label) plan.push_back({output_op::label_files, output_table::dets, "_pred"});
  }
  if (save_mark) {
    plan.push_back({output_op::mark_img, output_table::mark_dets_all, "_all"});
    plan.push_back({output_op::mark_img, output_table::mark_dets_merge, "_merge"});
    if (save_label) {
      plan.push_back({output_op::label_files, output_table::mark_dets_all, "_mark_all"});
      plan.push_back({output_op::label_files, output_table::mark_dets_merge, "_mark_merge"});
    }
  }
  return plan;
}

}  // namespace odp
