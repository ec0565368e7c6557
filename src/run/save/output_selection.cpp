// Which outputs a predicted image gets.
#include "run/save/output_selection.h"

#include <od_pred/od_pred.h>

#include "outputs/output_paths.h"

namespace odp {

// The order of the pushes is the order in which save_outputs makes the outputs and
// selected_output_files lists them. With all three switches on the list has six entries: the
// result image, its label files, two mark images and their two sets of label files.
std::vector<selected_output> select_outputs(bool save_img, bool save_mark, bool save_label) {
  std::vector<selected_output> outputs;
  if (save_img) {
    outputs.push_back({output_op::pred_img, output_table::dets, ""});
    if (save_label) outputs.push_back({output_op::label_files, output_table::dets, "_pred"});
  }
  if (save_mark) {
    outputs.push_back({output_op::mark_img, output_table::mark_dets_all, "_all"});
    outputs.push_back({output_op::mark_img, output_table::mark_dets_merge, "_merge"});
    if (save_label) {
      outputs.push_back({output_op::label_files, output_table::mark_dets_all, "_mark_all"});
      outputs.push_back({output_op::label_files, output_table::mark_dets_merge, "_mark_merge"});
    }
  }
  return outputs;
}

// The switches are looked up on each call, so a caller that needs one consistent answer keeps the
// returned list.
std::vector<selected_output> selected_outputs(const od_pred& detector) {
  return select_outputs(detector._args.switch_on("save_img"), detector._args.switch_on("save_mark"),
                      detector._args.switch_on("save_label"));
}

bool makes_output(const std::vector<selected_output>& outputs, output_op op) {
  for (const auto& o : outputs)
    if (o.op == op) return true;
  return false;
}

// With all switches on this gives "_pred", "_mark_all" and "_mark_merge".
std::vector<std::string> label_folder_suffixes(const std::vector<selected_output>& outputs) {
  std::vector<std::string> out;
  for (const auto& o : outputs)
    if (o.op == output_op::label_files) out.push_back(o.dir_suffix);
  return out;
}

// Names the files without touching the disk, so it has to stay in step with what save_outputs
// makes. The prefixed `name` serves drawn images only; label files go by the plain `file_name`.
std::vector<std::string> selected_output_files(const std::vector<selected_output>& outputs,
                                       const std::string& name, const std::string& file_name) {
  std::vector<std::string> out;
  for (const auto& o : outputs) {
    std::vector<std::string> p;
    switch (o.op) {
      case output_op::pred_img: p = drawn_image_paths(drawn_kind::result, name, o.dir_suffix, true); break;
      case output_op::mark_img: p = drawn_image_paths(drawn_kind::mark, name, o.dir_suffix, true); break;
      case output_op::label_files: p = label_file_paths(file_name, o.dir_suffix); break;
    }
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace odp
