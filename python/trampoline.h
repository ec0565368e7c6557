#pragma once
// The detector as Python subclasses see it: every virtual method looks for
// an override on the Python object first, so a subclass's version takes
// effect wherever C++ calls the method (inside pred_img and pred_file too).
//
// Methods on plain values use PYBIND11_OVERRIDE. Methods that take images,
// tables or file names go through python_or(): it converts the arguments
// explicitly (images share their pixels where OpenCV owns them; file names
// cross as os.fsdecode gives them, see file_name) and copies what the
// Python version changed in place back into every mutable image or table
// reference. Every override takes the GIL for the Python call only; the C++
// default runs with the GIL as the caller left it. A Python exception raised
// by an override leaves as error_already_set and reaches the Python caller
// unchanged.
#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "conversions.h"

namespace odp::py_host {

namespace hook_args {

// An argument as the Python version of a hook receives it.
inline py::object to_py(const cv::Mat& im) { return mat_to_py(im); }
inline py::object to_py(const det_dict& table) { return table_to_py(table); }
inline py::object to_py(const net_handle& net) { return net ? py::cast(net) : py::none(); }
template <class T>
py::object to_py(const T& value) {
  return py::cast(value);
}

// What the Python version changed in place, copied back into a mutable
// reference; read-only arguments and plain values are left as they are.
inline void copy_back(py::handle obj, det_dict& table, const std::string& hook) {
  table = table_from_py(obj, hook + " table");
}
inline void copy_back(py::handle obj, cv::Mat& im, const std::string& hook) {
  if (!obj.is_none()) copy_back_image(obj, im, (hook + " image").c_str());
}
template <class T>
void copy_back(py::handle, const T&, const std::string&) {}

// An image returned by the Python version: one of the image arguments when
// it shows that argument's pixels (no copy needed), otherwise a copy, as the
// array may be a temporary of the override.
template <class... Args>
cv::Mat image_result(py::handle obj, const std::string& hook, const Args&... args) {
  image_arg out = image_from_py(obj, (hook + " result").c_str());
  cv::Mat argument;
  auto match = [&](const auto& arg) {
    if constexpr (std::is_same_v<std::decay_t<decltype(arg)>, cv::Mat>) {
      if (argument.empty() && same_pixels(out.mat, arg)) argument = arg;
    }
  };
  (match(args), ...);
  return argument.empty() ? out.mat.clone() : argument;
}

}  // namespace hook_args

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
  im_detect_result im_detect(const net_handle& net, const image& im) override {
    return python_or<im_detect_result>(
        "im_detect", [&] { return od_pred::im_detect(net, im); }, net, im);
  }
  det_dict filter_result(const cv::Mat& cnn_scores, const cv::Mat& cnn_boxes) override {
    return python_or<det_dict>(
        "filter_result", [&] { return od_pred::filter_result(cnn_scores, cnn_boxes); },
        cnn_scores, cnn_boxes);
  }

  // ---- image prediction
  pred_result pred_img(const image& im_inp) override {
    return python_or<pred_result>("pred_img", [&] { return od_pred::pred_img(im_inp); }, im_inp);
  }
  image before_pred_image(const image& im_inp) override {
    return python_or<image>(
        "before_pred_image", [&] { return od_pred::before_pred_image(im_inp); }, im_inp);
  }
  void before_output_results(det_dict& result_dets) override {
    python_or<void>(
        "before_output_results", [&] { od_pred::before_output_results(result_dets); },
        result_dets);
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
    return python_or<double>("get_bbox_size_min_ratio",
                             [&] { return od_pred::get_bbox_size_min_ratio(); });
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
    return python_or<class_rename_map>("get_rename_classes",
                                       [&] { return od_pred::get_rename_classes(); });
  }

  // ---- folder run
  void pred_file() override { PYBIND11_OVERRIDE(void, od_pred, pred_file, ); }
  std::string get_pred_save_dir() override {
    return python_or<file_name>("get_pred_save_dir", [&] {
             return file_name{od_pred::get_pred_save_dir()};
           }).bytes;
  }
  void pred_file_startup(const std::vector<std::string>& names) override {
    std::vector<file_name> listed = file_names_of(names);
    python_or<void>("pred_file_startup", [&] { od_pred::pred_file_startup(names); }, listed);
  }
  void before_pred_file(const std::string& img_file) override {
    file_name path{img_file};
    python_or<void>("before_pred_file", [&] { od_pred::before_pred_file(img_file); }, path);
  }
  void after_pred_file(det_dict& dets, image& im_inp) override {
    python_or<void>(
        "after_pred_file", [&] { od_pred::after_pred_file(dets, im_inp); }, dets, im_inp);
  }
  std::string get_pred_result_text(const det_dict& dets, const image& im_inp) override {
    return python_or<std::string>(
        "get_pred_result_text", [&] { return od_pred::get_pred_result_text(dets, im_inp); }, dets,
        im_inp);
  }
  std::string get_pred_file_prefix(const det_dict& dets, const image& im_inp,
                                   const std::string& result_text) override {
    return python_or<std::string>(
        "get_pred_file_prefix",
        [&] { return od_pred::get_pred_file_prefix(dets, im_inp, result_text); }, dets, im_inp,
        result_text);
  }
  void pred_file_teardown() override { PYBIND11_OVERRIDE(void, od_pred, pred_file_teardown, ); }
  std::vector<std::string> get_summary_text_lines() override {
    return python_or<std::vector<std::string>>("get_summary_text_lines",
                                                [&] { return od_pred::get_summary_text_lines(); });
  }
  result_settings get_result_settings() override {
    return python_or<result_settings>("get_result_settings",
                                      [&] { return od_pred::get_result_settings(); });
  }

  // ---- outputs
  void save_pred_img(const det_dict& dets, image& im_inp, const std::string& im_name,
                     const std::string& dir_suffix, bool save_data) override {
    file_name name{im_name};
    python_or<void>(
        "save_pred_img",
        [&] { od_pred::save_pred_img(dets, im_inp, im_name, dir_suffix, save_data); }, dets,
        im_inp, name, dir_suffix, save_data);
  }
  cv::Point get_label_text_loc(const image& im_inp, const bbox_i& bbox) override {
    return python_or<cv::Point>(
        "get_label_text_loc", [&] { return od_pred::get_label_text_loc(im_inp, bbox); }, im_inp,
        bbox);
  }
  void save_mark_img(image& im_mark, const std::string& im_name, const mark_group& marks,
                     const std::string& dir_suffix, bool save_data) override {
    file_name name{im_name};
    python_or<void>(
        "save_mark_img",
        [&] { od_pred::save_mark_img(im_mark, im_name, marks, dir_suffix, save_data); }, im_mark,
        name, marks, dir_suffix, save_data);
  }
  void save_label_files(const det_dict& dets, const image& im_inp, const std::string& im_name,
                        const std::string& dir_suffix) override {
    file_name name{im_name};
    python_or<void>(
        "save_label_files",
        [&] { od_pred::save_label_files(dets, im_inp, im_name, dir_suffix); }, dets, im_inp,
        name, dir_suffix);
  }
  void _show_img(const image& im_inp, const std::optional<std::string>& msg) override {
    python_or<void>("_show_img", [&] { od_pred::_show_img(im_inp, msg); }, im_inp, msg);
  }

 private:
  // The Python subclass's version of `hook` called with `args` when there is
  // one, otherwise `cxx_version` (the C++ default, run without taking the
  // GIL). After the Python call, in-place changes reach every mutable image
  // or table argument; the result is converted into R (a result of another
  // type is a TypeError naming the hook).
  template <class R, class Default, class... Args>
  R python_or(const char* hook, Default&& cxx_version, Args&... args) {
    {
      py::gil_scoped_acquire gil;
      if (py::function f = py::get_override(static_cast<const od_pred*>(this), hook)) {
        std::array<py::object, sizeof...(Args)> py_args{hook_args::to_py(args)...};
        py::object result = call(f, py_args, std::index_sequence_for<Args...>{});
        std::size_t i = 0;
        (hook_args::copy_back(py_args[i++], args, hook), ...);
        if constexpr (std::is_void_v<R>)
          return;
        else if constexpr (std::is_same_v<R, cv::Mat>)
          return hook_args::image_result(result, hook, args...);
        else
          return hook_result<R>(result, hook);
      }
    }
    return cxx_version();
  }

  template <std::size_t N, std::size_t... I>
  static py::object call(const py::function& f, const std::array<py::object, N>& args,
                         std::index_sequence<I...>) {
    return f(args[I]...);
  }
};

}  // namespace odp::py_host
