#pragma once
// The save step of a folder run: which outputs one predicted image gets,
// from which table, under which name and folder suffix, by the switches
// save_img, save_mark and save_label.
#include <string>
#include <vector>

#include "common/det.h"
#include "common/image.h"
#include "common/pred_result.h"

namespace odp {

class od_pred;

enum class output_op { pred_img, mark_img, label_files };
enum class output_table { dets, mark_dets_all, mark_dets_merge };

struct planned_output {
  output_op op;
  output_table table;
  std::string dir_suffix;
  bool operator==(const planned_output& o) const {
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
std::vector<planned_output> plan_outputs(bool save_img, bool save_mark, bool save_label);

// Makes the outputs that the detector's switches (read now) turn on, each
// through the detector's own operation. Result and mark images are named
// get_pred_file_prefix(...) + file_name and drawn on their own copy of
// the image; label files are named file_name and get the image itself.
// The mark tables lie in the resized region's coordinates: their label
// files get them mapped back onto the input image, while the mark images
// get them as they are.
void save_outputs(od_pred& detector, const det_dict& dets, const image& im_inp,
                  const std::string& file_name, const std::string& result_text,
                  const mark_details& marks);

}  // namespace odp
