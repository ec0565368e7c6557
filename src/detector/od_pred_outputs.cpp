// Output operations of the detector: result image, mark image, label files
// and the preview window. Each body reads what it needs from the detector
// and hands plain values to the outputs functions.
#include <iostream>

#include <od_pred/od_pred.h>
#include "outputs/label_files.h"
#include "outputs/label_point.h"
#include "outputs/mark_image.h"
#include "outputs/output_files.h"
#include "outputs/pred_image.h"
#include "outputs/preview.h"
#include "pipeline/coordinates.h"

namespace odp {

namespace {

// Label points come from the detector, so a derived detector's rule applies.
label_point_fn label_points_of(od_pred& self) {
  return [&self](const image& im, const bbox_i& bbox) { return self.get_label_text_loc(im, bbox); };
}

}  // namespace

void od_pred::save_pred_img(const det_dict& dets, image& im_inp, const std::string& im_name,
                            const std::string& dir_suffix, bool save_data) {
  const auto result = result_folder(_save_dir, "save_pred_img");
  const class_rename_map renames = this->get_rename_classes();
  write_pred_image(result, dets, im_inp, im_name, dir_suffix, save_data,
                   drawing_style{_model_color, renames, label_points_of(*this)});
}

cv::Point od_pred::get_label_text_loc(const image& /*im_inp*/, const bbox_i& bbox) {
  return label_text_loc(bbox);
}

void od_pred::save_mark_img(image& im_mark, const std::string& im_name, const mark_group& marks,
                            const std::string& dir_suffix, bool save_data) {
  const auto result = result_folder(_save_dir, "save_mark_img");
  require_image(im_mark, im_name, "save_mark_img");
  // Marks lie in the resized region the network ran in; the region's origin
  // takes them back onto the input image.
  const cv::Point origin = region_of_interest(_args, im_mark.rows, im_mark.cols).tl();
  const class_rename_map renames = this->get_rename_classes();
  write_mark_image(result, im_mark, im_name, marks, origin, dir_suffix, save_data,
                   drawing_style{_model_color, renames, label_points_of(*this)});
}

void od_pred::save_label_files(const det_dict& dets, const image& im_inp,
                               const std::string& im_name, const std::string& dir_suffix) {
  write_label_files(result_folder(_save_dir, "save_label_files"), dets, im_inp, im_name,
                    dir_suffix, _exports.voc_compat);
}

void od_pred::_show_img(const image& im_inp, const std::optional<std::string>& msg) {
  show_preview(im_inp, msg, std::cout);
}

}  // namespace odp
