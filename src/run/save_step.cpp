// The per-image outputs of a folder run.
#include "run/save_step.h"

#include <optional>
#include <utility>

#include <od_pred/od_pred.h>
#include "run/file_prefix.h"
#include "outputs/output_paths.h"
#include "pipeline/coordinates.h"

namespace odp {

// Turns the detector's three save switches into the list of outputs, as they stand at the time of
// the call.
std::vector<planned_output> plan_of(const od_pred& detector) {
  return plan_outputs(detector._args.switch_on("save_img"), detector._args.switch_on("save_mark"),
                      detector._args.switch_on("save_label"));
}

// Derives the paths from the plan alone, in plan order. Drawn images are named `name`, which
// includes the prefix, while label files are named `file_name`; one plan entry may add several
// paths.
std::vector<std::string> planned_paths(const std::vector<planned_output>& plan,
                                       const std::string& name, const std::string& file_name) {
  std::vector<std::string> out;
  for (const auto& o : plan) {
    std::vector<std::string> p;
    switch (o.op) {
      case output_op::pred_img: p = pred_image_paths(name, o.dir_suffix, true); break;
      case output_op::mark_img: p = mark_image_paths(name, o.dir_suffix, true); break;
      case output_op::label_files: p = label_file_paths(file_name, o.dir_suffix); break;
    }
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::vector<std::string> save_outputs(od_pred& detector, const det_dict& dets,
                                      const image& im_inp, const std::string& file_name,
                                      const std::string& result_text, const mark_details& marks,
                                      image* drawn) {
  const auto plan = plan_of(detector);
  // With nothing to make, the function returns before the prefix hook is called or the image is
  // copied.
  if (plan.empty()) return {};

  // Result and mark images share one name; with save_mark on and save_img
  // off it is formed the same way.
  std::string name;
  // Looks for the first drawn image in the plan and asks the hook once for it; the break keeps
  // further drawn images from asking again. If the plan held label files only, `name` would stay
  // empty, and they do not use it.
  for (const auto& out : plan)
    if (out.op != output_op::label_files) {
      const std::string prefix = detector.get_pred_file_prefix(dets, im_inp, result_text);
      // A refused prefix throws here, before the first output is made, so no partial set of files
      // is left by this call.
      check_file_prefix(prefix);
      name = prefix + file_name;
      break;
    }

  // Worked out only when a mark table needs label files, then shared by the "all" and "merge"
  // tables, which come from the same image and region.
  std::optional<cv::Point> origin;  // of the region of interest, found once
  // Returns a reference to a table owned by the caller; dets is also the result after the switch,
  // so each path returns something.
  auto table_of = [&](output_table t) -> const det_dict& {
    switch (t) {
      case output_table::mark_dets_all: return marks.mark_dets_all;
      case output_table::mark_dets_merge: return marks.mark_dets_merge;
      case output_table::dets: break;
    }
    return dets;
  };

  for (const auto& out : plan) {
    switch (out.op) {
      case output_op::pred_img: {
        // Each drawn output starts from a fresh clone, so marks never land on top of the boxes of
        // the result image.
        image copy = im_inp.clone();
        detector.save_pred_img(dets, copy, name, out.dir_suffix, true);
        if (drawn) *drawn = std::move(copy);
        break;
      }
      case output_op::mark_img: {
        image copy = im_inp.clone();
        // The mark image gets its table unmapped, together with the split locations and scales
        // that belong to it.
        const mark_group group{table_of(out.table), marks.split_locs, marks.resize_scale_w,
                               marks.resize_scale_h};
        detector.save_mark_img(copy, name, group, out.dir_suffix, true);
        break;
      }
      case output_op::label_files: {
        // This table needs no mapping, so it is written directly and the break skips the
        // conversion meant for mark tables.
        if (out.table == output_table::dets) {
          detector.save_label_files(dets, im_inp, file_name, out.dir_suffix);
          break;
        }
        if (!origin) origin = region_of_interest(detector._args, im_inp.rows, im_inp.cols).tl();
        const det_dict mapped = to_input_coordinates(table_of(out.table), marks.resize_scale_w,
                                                     marks.resize_scale_h, *origin);
        // The label files get the mapped table together with im_inp, the image whose coordinates
        // the table now uses.
        detector.save_label_files(mapped, im_inp, file_name, out.dir_suffix);
        break;
      }
    }
  }
  return planned_paths(plan, name, file_name);
}

}  // namespace odp
