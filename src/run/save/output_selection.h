#pragma once
// Which outputs one predicted image of a folder run gets, from which table
// and under which folder suffix, by the switches save_img, save_mark and
// save_label.
#include <string>
#include <vector>

namespace odp {

class od_pred;

enum class output_op { pred_img, mark_img, label_files };
enum class output_table { dets, mark_dets_all, mark_dets_merge };

struct selected_output {
  output_op op;
  output_table table;
  std::string dir_suffix;
  bool operator==(const selected_output& o) const {
    return op == o.op && table == o.table && dir_suffix == o.dir_suffix;
  }
};

// The outputs in the order they are made:
//   save_img:               result image of dets ("")
//   save_img + save_label:  label files of dets ("_pred")
//   save_mark:              mark images of mark_dets_all ("_all") and
//                           mark_dets_merge ("_merge")
//   save_mark + save_label: label files of both mark tables ("_mark_all",
//                           "_mark_merge")
// save_label alone gives nothing.
std::vector<selected_output> select_outputs(bool save_img, bool save_mark, bool save_label);

// The outputs of the detector's switches, read now.
std::vector<selected_output> selected_outputs(const od_pred& detector);

// Whether `outputs` hold an output of operation `op`.
bool makes_output(const std::vector<selected_output>& outputs, output_op op);

// The folder suffixes of the label files among `outputs`, in their order.
std::vector<std::string> label_folder_suffixes(const std::vector<selected_output>& outputs);

// The files, relative to the result folder, that `outputs` make for an image
// listed as `file_name` whose result and mark images are named `name`
// (output_paths gives every name).
std::vector<std::string> selected_output_files(const std::vector<selected_output>& outputs,
                                       const std::string& name, const std::string& file_name);

}  // namespace odp
