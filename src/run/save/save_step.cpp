// The per-image outputs of a folder run.
#include "run/save/save_step.h"

#include <optional>
#include <utility>

#include <od_pred/od_pred.h>
#include "pipeline/coordinates.h"
#include "run/save/file_prefix.h"

namespace odp {

std::string drawn_image_name(od_pred& detector, const std::vector<selected_output>& outputs,
                             const det_dict& dets, const image& im_inp,
                             const std::string& result_text, const std::string& file_name,
                             bool check_prefix) {
  // The hook is not called when no drawn image would carry its prefix.
  if (!makes_output(outputs, output_op::pred_img) && !makes_output(outputs, output_op::mark_img))
    return "";
  const std::string prefix = detector.get_pred_file_prefix(dets, im_inp, result_text);
  // The check comes before the prefix becomes part of a path. Without check_prefix the caller gets
  // the joined name even for a prefix that would be refused, which suits a mere lookup.
  if (check_prefix) check_file_prefix(prefix);
  return prefix + file_name;
}

std::vector<std::string> save_outputs(od_pred& detector, const det_dict& dets,
                                      const image& im_inp, const std::string& file_name,
                                      const std::string& result_text, const mark_details& marks,
                                      image* drawn) {
  // One list, read once, decides the naming, the making and the returned paths, so the three agree
  // within a call.
  const auto outputs = selected_outputs(detector);
  if (outputs.empty()) return {};

  // Result and mark images share one name; with save_mark on and save_img
  // off it is formed the same way.
  const std::string name =
      drawn_image_name(detector, outputs, dets, im_inp, result_text, file_name, true);

  // Filled by the first label output of a mark table and reused by the second; it stays empty when
  // only dets are written.
  std::optional<cv::Point> origin;  // of the region of interest, found once
  // The explicit reference return type hands out the caller's tables without copying them.
  auto table_of = [&](output_table t) -> const det_dict& {
    switch (t) {
      case output_table::mark_dets_all: return marks.mark_dets_all;
      case output_table::mark_dets_merge: return marks.mark_dets_merge;
      case output_table::dets: break;
    }
    return dets;
  };

  for (const auto& out : outputs) {
    switch (out.op) {
      case output_op::pred_img: {
        // Drawing goes to a clone because later outputs still read im_inp, and its pixels must
        // stay as they came in.
        image copy = im_inp.clone();
        detector.save_pred_img(dets, copy, name, out.dir_suffix, true);
        // The copy is moved out only after save_pred_img is done with it; without a result image
        // `drawn` is left untouched.
        if (drawn) *drawn = std::move(copy);
        break;
      }
      case output_op::mark_img: {
        image copy = im_inp.clone();
        const mark_group group{table_of(out.table), marks.split_locs, marks.resize_scale_w,
                               marks.resize_scale_h};
        detector.save_mark_img(copy, name, group, out.dir_suffix, true);
        break;
      }
      case output_op::label_files: {
        // dets go to the label files as they are; only the mark tables need the mapping below.
        if (out.table == output_table::dets) {
          detector.save_label_files(dets, im_inp, file_name, out.dir_suffix);
          break;
        }
        if (!origin) origin = region_of_interest(detector._args, im_inp.rows, im_inp.cols).tl();
        // The mapping takes both resize scales and the region's top left corner, and builds a new
        // table, so the marks stay unchanged for other outputs.
        const det_dict mapped = to_input_coordinates(table_of(out.table), marks.resize_scale_w,
                                                     marks.resize_scale_h, *origin);
        detector.save_label_files(mapped, im_inp, file_name, out.dir_suffix);
        break;
      }
    }
  }
  // The paths are derived from the list after the loop, so an exception from an output operation
  // means that none are returned.
  return selected_output_files(outputs, name, file_name);
}

}  // namespace odp
