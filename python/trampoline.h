#pragma once
// The detector as Python subclasses see it: every virtual method looks for
// an override on the Python object first, so a subclass's version takes
// effect wherever C++ calls the method (inside pred_img and pred_file too).
//
// Methods on plain values use PYBIND11_OVERRIDE. Methods that take images
// convert them explicitly (shared pixels where OpenCV owns them); methods
// that take a mutable reference copy what the Python version changed in
// place back into that reference. Every override takes the GIL for the
// Python call only; the C++ default runs with the GIL as the caller left it.
// A Python exception raised by an override leaves as error_already_set and
// reaches the Python caller unchanged.
#include <string>
#include <vector>

#include "conversions.h"
#include "network/caffe_net.h"

namespace odp::py_host {

class py_od_pred : public od_pred {
 public:
  using od_pred::od_pred;

  // ---- settings and lookups
  void _parse_args(std::optional<std::vector<std::string>> args) override {
    PYBIND11_OVERRIDE(void, od_pred, _parse_args, args);
  }
  void set_args(const ordered_map<std::string, option_value>& params_dict) override {
    PYBIND11_OVERRIDE(void, od_pred, set_args, params_dict);
  }
  void set_arg(const std::string& k, option_value v) override {
    PYBIND11_OVERRIDE(void, od_pred, set_arg, k, v);
  }
  std::optional<std::string> get_model_class_name(std::int64_t class_idx) const override {
    PYBIND11_OVERRIDE(std::optional<std::string>, od_pred, get_model_class_name, class_idx);
  }
  std::optional<std::int64_t> get_model_class_idx(const std::string& class_name) const override {
    PYBIND11_OVERRIDE(std::optional<std::int64_t>, od_pred, get_model_class_idx, class_name);
  }

  // ---- network
  void init_caffe() override { PYBIND11_OVERRIDE(void, od_pred, init_caffe, ); }
  detect_output im_detect(caffe::Net* net, const image& im) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function f = override_of("im_detect"))
        return f(py::cast(net, py::return_value_policy::reference), mat_to_py(im))
            .cast<detect_output>();
    }
    return od_pred::im_detect(net, im);
  }
  det_dict filter_result(const cv::Mat& cnn_scores, const cv::Mat& cnn_boxes) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function f = override_of("filter_result"))
        return f(mat_to_py(cnn_scores), mat_to_py(cnn_boxes)).cast<det_dict>();
    }
    return od_pred::filter_result(cnn_scores, cnn_boxes);
  }

  // ---- image prediction
  pred_result pred_img(const image& im_inp) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function f = override_of("pred_img")) return f(mat_to_py(im_inp)).cast<pred_result>();
    }
    return od_pred::pred_img(im_inp);
  }
  image before_pred_image(const image& im_inp) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function f = override_of("before_pred_image")) {
        py::object result = f(mat_to_py(im_inp));
        image_arg out = image_from_py(result, "before_pred_image result");
        // The input itself (or a view sharing its pixels) needs no copy;
        // anything else may be a temporary of the override.
        if (out.mat.data == im_inp.data && out.mat.size == im_inp.size &&
            out.mat.type() == im_inp.type())
          return im_inp;
        return out.mat.clone();
      }
    }
    return od_pred::before_pred_image(im_inp);
  }
  void before_output_results(det_dict& result_dets) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function f = override_of("before_output_results")) {
        py::dict table = table_to_py(result_dets);
        f(table);
        result_dets = table_from_py(table, "before_output_results table");
        return;
      }
    }
    od_pred::before_output_results(result_dets);
  }

  // ---- filters
  det_dict filter_confidence(const det_dict& dets) override {
    PYBIND11_OVERRIDE(det_dict, od_pred, filter_confidence, dets);
  }
  det_dict filter_bbox_size(const det_dict& dets) override {
    PYBIND11_OVERRIDE(det_dict, od_pred, filter_bbox_size, dets);
  }
  det_dict filter_bbox_location(const det_dict& dets, int h_resize, int w_resize) override {
    PYBIND11_OVERRIDE(det_dict, od_pred, filter_bbox_location, dets, h_resize, w_resize);
  }
  double get_bbox_size_min_ratio() override {
    PYBIND11_OVERRIDE(double, od_pred, get_bbox_size_min_ratio, );
  }
  double get_bbox_to_border_min() override {
    PYBIND11_OVERRIDE(double, od_pred, get_bbox_to_border_min, );
  }

  // ---- merging
  det_dict merge_results(const det_dict& dets) override {
    PYBIND11_OVERRIDE(det_dict, od_pred, merge_results, dets);
  }
  det_dict merge_same_class_dets(const det_dict& dets, double iou_thresh) override {
    PYBIND11_OVERRIDE(det_dict, od_pred, merge_same_class_dets, dets, iou_thresh);
  }
  det_rows_pair merge_diff_class_dets(const det_rows& dets_1, const det_rows& dets_2,
                                      const std::string& out_conf, double iou_thresh) override {
    PYBIND11_OVERRIDE(det_rows_pair, od_pred, merge_diff_class_dets, dets_1, dets_2, out_conf,
                      iou_thresh);
  }
  det_pair merge_det(const det& det1, const det& det2, const std::string& out_conf,
                     double iou_thresh) override {
    PYBIND11_OVERRIDE(det_pair, od_pred, merge_det, det1, det2, out_conf, iou_thresh);
  }
  det_rows _do_merge_same_class_dets(const det_rows& dets, const std::string& out_conf,
                                     double iou_thresh) override {
    PYBIND11_OVERRIDE(det_rows, od_pred, _do_merge_same_class_dets, dets, out_conf, iou_thresh);
  }
  det_rows_pair _do_merge_diff_class_dets(const det_rows& dets1, const det_rows& dets2,
                                          const std::string& out_conf,
                                          double iou_thresh) override {
    PYBIND11_OVERRIDE(det_rows_pair, od_pred, _do_merge_diff_class_dets, dets1, dets2, out_conf,
                      iou_thresh);
  }

  // ---- transforms
  det_dict scale_results(const det_dict& dets, double resize_scale_w,
                         double resize_scale_h) override {
    PYBIND11_OVERRIDE(det_dict, od_pred, scale_results, dets, resize_scale_w, resize_scale_h);
  }
  det_dict add_bbox_out_margin(const det_dict& dets, int h_inp, int w_inp) override {
    PYBIND11_OVERRIDE(det_dict, od_pred, add_bbox_out_margin, dets, h_inp, w_inp);
  }
  det_dict rename_results(const det_dict& dets) override {
    PYBIND11_OVERRIDE(det_dict, od_pred, rename_results, dets);
  }
  class_rename_map get_rename_classes() override {
    PYBIND11_OVERRIDE(class_rename_map, od_pred, get_rename_classes, );
  }

  // ---- folder run
  void pred_file() override { PYBIND11_OVERRIDE(void, od_pred, pred_file, ); }
  std::string get_pred_save_dir() override {
    PYBIND11_OVERRIDE(std::string, od_pred, get_pred_save_dir, );
  }
  void pred_file_startup(const std::vector<std::string>& names) override {
    PYBIND11_OVERRIDE(void, od_pred, pred_file_startup, names);
  }
  void before_pred_file(const std::string& img_file) override {
    PYBIND11_OVERRIDE(void, od_pred, before_pred_file, img_file);
  }
  void after_pred_file(det_dict& dets, image& im_inp) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function f = override_of("after_pred_file")) {
        py::dict table = table_to_py(dets);
        py::object im = mat_to_py(im_inp);
        f(table, im);
        dets = table_from_py(table, "after_pred_file table");
        if (!im.is_none()) copy_back_image(im, im_inp, "after_pred_file image");
        return;
      }
    }
    od_pred::after_pred_file(dets, im_inp);
  }
  std::string get_pred_result_text(const det_dict& dets, const image& im_inp) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function f = override_of("get_pred_result_text"))
        return f(table_to_py(dets), mat_to_py(im_inp)).cast<std::string>();
    }
    return od_pred::get_pred_result_text(dets, im_inp);
  }
  std::string get_pred_file_prefix(const det_dict& dets, const image& im_inp,
                                   const std::string& result_text) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function f = override_of("get_pred_file_prefix"))
        return f(table_to_py(dets), mat_to_py(im_inp), result_text).cast<std::string>();
    }
    return od_pred::get_pred_file_prefix(dets, im_inp, result_text);
  }
  void pred_file_teardown() override { PYBIND11_OVERRIDE(void, od_pred, pred_file_teardown, ); }
  std::vector<std::string> get_summary_text_lines() override {
    PYBIND11_OVERRIDE(std::vector<std::string>, od_pred, get_summary_text_lines, );
  }

  // ---- outputs
  void save_pred_img(const det_dict& dets, image& im_inp, const std::string& im_name,
                     const std::string& dir_suffix, bool save_data) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function f = override_of("save_pred_img")) {
        py::object im = mat_to_py(im_inp);
        f(table_to_py(dets), im, im_name, dir_suffix, save_data);
        if (!im.is_none()) copy_back_image(im, im_inp, "save_pred_img image");
        return;
      }
    }
    od_pred::save_pred_img(dets, im_inp, im_name, dir_suffix, save_data);
  }
  cv::Point get_label_text_loc(const image& im_inp, const bbox_i& bbox) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function f = override_of("get_label_text_loc"))
        return f(mat_to_py(im_inp), bbox).cast<cv::Point>();
    }
    return od_pred::get_label_text_loc(im_inp, bbox);
  }
  void save_mark_img(image& im_mark, const std::string& im_name, const mark_group& marks,
                     const std::string& dir_suffix, bool save_data) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function f = override_of("save_mark_img")) {
        py::object im = mat_to_py(im_mark);
        f(im, im_name, marks, dir_suffix, save_data);
        if (!im.is_none()) copy_back_image(im, im_mark, "save_mark_img image");
        return;
      }
    }
    od_pred::save_mark_img(im_mark, im_name, marks, dir_suffix, save_data);
  }
  void save_label_files(const det_dict& dets, const image& im_inp, const std::string& im_name,
                        const std::string& dir_suffix) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function f = override_of("save_label_files")) {
        f(table_to_py(dets), mat_to_py(im_inp), im_name, dir_suffix);
        return;
      }
    }
    od_pred::save_label_files(dets, im_inp, im_name, dir_suffix);
  }
  void _show_img(const image& im_inp, const std::optional<std::string>& msg) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function f = override_of("_show_img")) {
        f(mat_to_py(im_inp), msg);
        return;
      }
    }
    od_pred::_show_img(im_inp, msg);
  }

 private:
  // The Python subclass's version of `name`, or an empty function. The
  // caller holds the GIL.
  py::function override_of(const char* name) const {
    return py::get_override(static_cast<const od_pred*>(this), name);
  }
};

}  // namespace odp::py_host
