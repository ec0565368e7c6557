// The detector's methods: each reads the options or hooks it needs
// through the object and calls a free function of its subsystem.
#include <od_pred/od_pred.h>

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include <od_pred/folder_run.h>
#include <od_pred/log.h>
#include <od_pred/host/module_search_path.h>
#include <od_pred/host/network_logging.h>
#include <od_pred/options.h>
#include <od_pred/host/process_args.h>

#include "detector/image_prediction.h"
#include "detector/network_calibration.h"
#include "network/caffe_net.h"
#include "network/cfg.h"
#include "network/class_columns.h"
#include "network/classes_left_out.h"
#include "network/im_detect.h"
#include "outputs/images/label_files.h"
#include "outputs/drawing/label_point.h"
#include "outputs/images/mark_image.h"
#include "outputs/output_files.h"
#include "outputs/images/preview.h"
#include "outputs/images/result_image.h"
#include "pipeline/coordinates.h"
#include "pipeline/filter_result.h"
#include "postprocess/filters.h"
#include "postprocess/merge.h"
#include "postprocess/stage_log.h"
#include "postprocess/transforms.h"
#include "outputs/save_dir.h"

namespace odp {

struct od_pred::impl {
  // Held by init_caffe, so that threads sharing the detector create one
  // network; the network itself serialises the forward passes.
  std::mutex net_mutex;
  // The network share_network_of named, with the back end and precision of
  // its detector.
  std::shared_ptr<caffe::Net> network_source;
  network_backend source_backend = network_backend::automatic;
  network_precision source_precision = network_precision::fp32;
};

// ---- construction, options and class lookups

od_pred::od_pred(std::shared_ptr<const model_config> config,
                 std::optional<std::vector<std::string>> args)
    : _impl(std::make_unique<impl>()) {
  silence_network_logging();
  if (!config) throw std::invalid_argument("od_pred needs a model configuration, got none");
  _model_config = std::move(config);
  _model_index = _model_config->get_model_index();
  _model_color = _model_config->get_model_color();
  _model_confidence = _model_config->get_model_confidence();
  for (const auto& entry : _model_index) _class_idxes.push_back(entry.second);
  std::sort(_class_idxes.begin(), _class_idxes.end());
  _caffe_net.reset();
  _parse_args(std::move(args));
}

od_pred::~od_pred() = default;

// No value means the arguments of the process; a vector that is present but empty is parsed as it
// is and does not fall back to them.
void od_pred::_parse_args(std::optional<std::vector<std::string>> args) {
  if (!args) {
    const auto& own = process_args();
    // Skips the program's name, so {"prog", "--gpu_id", "0"} leaves two arguments. The test for
    // empty keeps the iterator from stepping past the end.
    args.emplace(own.begin() + (own.empty() ? 0 : 1), own.end());
  }
  _args = parse_options(*args);
}

// Names that are not options are passed over silently, so a caller may hand in a table that holds
// other settings as well.
void od_pred::set_args(const ordered_map<std::string, option_value>& params_dict) {
  for (const auto& [name, value] : params_dict)
    if (_args.has(name)) _args.set(name, value);
}

// Unlike set_args this does not ask first whether the option exists; _args.set decides what an
// unknown name does.
void od_pred::set_arg(const std::string& k, option_value v) { _args.set(k, std::move(v)); }

// The index is keyed by name, so this walks it; if two classes shared a number, the first one
// listed would be returned.
std::optional<std::string> od_pred::get_model_class_name(std::int64_t class_idx) const {
  for (const auto& [name, idx] : _model_index)
    if (idx == class_idx) return name;
  return std::nullopt;
}

std::optional<std::int64_t> od_pred::get_model_class_idx(const std::string& class_name) const {
  auto it = _model_index.find(class_name);
  if (it == _model_index.end()) return std::nullopt;
  return it->second;
}

// ---- the network: init_caffe, im_detect, filter_result

void od_pred::init_caffe() {
  // Threads sharing this detector create its network once; the settings
  // object and the mode are the process's, shared by every detector.
  static std::mutex mode_selection;
  std::lock_guard<std::mutex> creating(_impl->net_mutex);
  if (!_caffe_net) {
    log::debug("(In process {}) init caffe net for od pred", static_cast<long>(::getpid()));
    log::debug("{}", list_repr(module_search_path()));
    const auto prototxt = _args.text("prototxt");
    const auto caffemodel = _args.text("caffemodel");
    if (_precision != network_precision::fp32 && !_args.equals_number("force_cpu", 1))
      throw std::runtime_error(fmt::format(
          "--precision {0}: the graphics-card modes (--force_cpu other than 1) run the network on "
          "OpenCV, and {0} runs on the processor's oneDNN back end only",
          network_precision_name(_precision)));
    check_calibration_asked(_precision, _calibration);
    std::shared_ptr<caffe::Net> net;
    // int8 layers are made per network from its ranges (use_int8): each
    // worker of an int8 run loads its own network and reads the table.
    const auto& source = _impl->network_source;
    if (source && _precision != network_precision::int8 && source->prototxt() == prototxt.value_or("") &&
        source->caffemodel() == caffemodel.value_or("") && _impl->source_backend == _backend &&
        _impl->source_precision == _precision) {
      net = caffe::Net::executor_of(source);
      if (net) log::debug("network '{}': a further executor over the weights already loaded", net->prototxt());
    }
    if (!net) {
      net = std::make_shared<caffe::Net>(prototxt.value_or(""), caffemodel.value_or(""), caffe::TEST, _backend,
                                         _precision);
      // int8 layers are made once the ranges are known: from the table, or
      // from calibrating on the image folder first.
      if (_precision == network_precision::int8) use_calibration(*this, int8_network_of(*net));
    }
    // A class the network has no column for is found now, before any image.
    check_class_columns(_model_index, net->num_classes(), net->prototxt());
    warn_of_classes_left_out(_model_index, net->num_classes(), net->prototxt(), _exports.model_file);
    _caffe_net = std::move(net);
  }
  std::lock_guard<std::mutex> selecting(mode_selection);
  if (_args.equals_number("force_cpu", 1)) {
    cfg.USE_GPU_NMS = false;
    caffe::set_mode_cpu();
  } else {
    const auto gpu_id = _args.whole_int("gpu_id");
    cfg.USE_GPU_NMS = true;
    cfg.GPU_ID = gpu_id;
    caffe::set_mode_gpu();
    caffe::set_device(gpu_id);
  }
}

void od_pred::share_network_of(const od_pred& first) {
  std::lock_guard<std::mutex> lock(_impl->net_mutex);
  _impl->network_source = first._caffe_net;
  _impl->source_backend = first._backend;
  _impl->source_precision = first._precision;
}

im_detect_result od_pred::im_detect(const net_handle& net, const image& im) {
  caffe::Net* network = net_access::net(net);
  // This method does not create the network itself; a call before init_caffe ends here instead of
  // using a null pointer.
  if (!network) throw std::logic_error("im_detect: no network; init_caffe has not created one");
  return odp::im_detect(*network, im);
}

// The name lookup is passed as a callback; for a number without a class it gives no value.
det_dict od_pred::filter_result(const cv::Mat& cnn_scores, const cv::Mat& cnn_boxes) {
  return odp::filter_result(
      cnn_scores, cnn_boxes, _class_idxes,
      [this](std::int64_t idx) { return get_model_class_name(idx); },
      _args.number("nms_thresh"), _args.number("conf_thresh"));
}

// ---- one image: pred_img and its two hooks

pred_result od_pred::pred_img(const image& im_inp) { return run_image_prediction(*this, im_inp); }

// Returning an image copies its header and not its pixels, so a derived detector that wants to
// draw or change values needs a clone, or it alters the caller's image.
image od_pred::before_pred_image(const image& im_inp) { return im_inp; }

// The table comes by reference, so a derived detector can change it in place.
void od_pred::before_output_results(det_dict& /*result_dets*/) {}

// ---- detection tables: each body opens with the operation's two debug
// lines, reads the options or hooks it needs through the object and hands
// plain values to the free functions of postprocess/.

// filters

det_dict od_pred::filter_confidence(const det_dict& dets) {
  log_stage_start("filter_confidence", dets);
  return odp::filter_confidence(dets, _model_confidence, _args.number("conf_thresh"));
}

det_dict od_pred::filter_bbox_size(const det_dict& dets) {
  log_stage_start("filter_bbox_size", dets);
  // The ratio is asked from the hook on each call, so a derived detector may vary it between
  // images.
  return odp::filter_bbox_size(dets, get_bbox_size_min_ratio());
}

det_dict od_pred::filter_bbox_location(const det_dict& dets, int h_resize, int w_resize) {
  log_stage_start("filter_bbox_location", dets);
  return odp::filter_bbox_location(dets, get_bbox_to_border_min(), h_resize, w_resize);
}

double od_pred::get_bbox_size_min_ratio() { return -1; }

double od_pred::get_bbox_to_border_min() { return -1; }

// merging

det_dict od_pred::merge_results(const det_dict& dets) { return dets; }

// The work goes down a chain: the free function hands rows to _do_merge_same_class_dets, which
// hands pairs to merge_det. Both calls come back through this object, so replacing either one
// changes the merge. The confidence rule is fixed to "MAX" here, while the methods below take it
// as an argument.
det_dict od_pred::merge_same_class_dets(const det_dict& dets, double iou_thresh) {
  log_stage_start("merge_same_class_dets", dets);
  return odp::merge_same_class_dets(dets, [this, iou_thresh](const det_rows& rows) {
    return _do_merge_same_class_dets(rows, "MAX", iou_thresh);
  });
}

det_rows_pair od_pred::merge_diff_class_dets(const det_rows& dets_1, const det_rows& dets_2,
                                             const std::string& out_conf, double iou_thresh) {
  // out_conf is captured by reference, so the callback is valid only while this call runs and must
  // not be stored.
  return odp::merge_diff_class_dets(
      dets_1, dets_2, [this, &out_conf, iou_thresh](const det_rows& d1, const det_rows& d2) {
        return _do_merge_diff_class_dets(d1, d2, out_conf, iou_thresh);
      });
}

// The last link of both chains: a replacement changes the merging within a class and between
// classes alike.
det_pair od_pred::merge_det(const det& det1, const det& det2, const std::string& out_conf,
                            double iou_thresh) {
  return odp::merge_det(det1, det2, out_conf, iou_thresh);
}

det_rows od_pred::_do_merge_same_class_dets(const det_rows& dets, const std::string& out_conf,
                                            double iou_thresh) {
  return odp::_do_merge_same_class_dets(
      dets, [this, &out_conf, iou_thresh](const det& a, const det& b) {
        return merge_det(a, b, out_conf, iou_thresh);
      });
}

det_rows_pair od_pred::_do_merge_diff_class_dets(const det_rows& dets1, const det_rows& dets2,
                                                 const std::string& out_conf,
                                                 double iou_thresh) {
  return odp::_do_merge_diff_class_dets(
      dets1, dets2, [this, &out_conf, iou_thresh](const det& a, const det& b) {
        return merge_det(a, b, out_conf, iou_thresh);
      });
}

// transforms

det_dict od_pred::scale_results(const det_dict& dets, double resize_scale_w,
                                double resize_scale_h) {
  log_stage_start("scale_results", dets);
  return odp::scale_results(dets, resize_scale_w, resize_scale_h);
}

det_dict od_pred::add_bbox_out_margin(const det_dict& dets, int h_inp, int w_inp) {
  log_stage_start("add bbox out margin", dets);
  return odp::add_bbox_out_margin(dets, _args.number("bbox_out_margin"), h_inp, w_inp);
}

det_dict od_pred::rename_results(const det_dict& dets) {
  log_stage_start("rename_results", dets);
  return odp::rename_results(dets, get_rename_classes());
}

// An empty map renames nothing. The saving methods below read the same hook for their drawing
// style, so a replacement reaches the images as well as the tables.
class_rename_map od_pred::get_rename_classes() { return {}; }

// ---- the folder run and its hooks: defaults that a derived detector replaces

void od_pred::pred_file() { run_folder(*this); }

// Makes the folder as well as naming it, so calling it is not a mere query. The folder run calls
// it once and keeps the result in _save_dir, which the saving methods read; a replacement has to
// return a folder that can be written to.
std::string od_pred::get_pred_save_dir() {
  std::string dir = pred_save_dir_path(_args.text("pred_dir"), _args.text("img_dir"));
  make_save_dir(dir);
  return dir;
}

// The folder run calls this once, after the listing and before the first prediction. On a resumed
// run the names include the images done before.
void od_pred::pred_file_startup(const std::vector<std::string>& /*names*/) {}

void od_pred::before_pred_file(const std::string& /*img_file*/) {}

// Table and image are not const, so a replacement can alter both for whatever uses them
// afterwards.
void od_pred::after_pred_file(det_dict& /*dets*/, image& /*im_inp*/) {}

// The word returned here becomes part of the output names through get_pred_file_prefix.
std::string od_pred::get_pred_result_text(const det_dict& dets, const image& /*im_inp*/) {
  return dets.empty() ? "None" : "Found";
}

// The word "Found" makes "Found_", so x.jpg is saved as Found_x.jpg. A resumed run calls this with
// an empty table and an empty image, and only the word is real. A replacement that looks at the
// other two would give another name there, and the image would count as not done.
std::string od_pred::get_pred_file_prefix(const det_dict& /*dets*/, const image& /*im_inp*/,
                                          const std::string& result_text) {
  return result_text + "_";
}

// Called after the last image and before the summary is put together; a run that an error ends
// does not get here.
void od_pred::pred_file_teardown() {}

// Read after pred_file_teardown, so lines may use totals worked out there.
std::vector<std::string> od_pred::get_summary_text_lines() { return {}; }

result_settings od_pred::get_result_settings() { return {}; }

// ---- outputs: result image, mark image, label files and the preview
// window. Each body reads what it needs from the detector and hands plain
// values to the outputs functions.

namespace {

// Label points come from the detector, so a derived detector's rule applies.
label_point_fn label_points_of(od_pred& self) {
  // Holds a reference to the detector, so the function must not outlive it; the callers below use
  // it within a single call.
  return [&self](const image& im, const bbox_i& bbox) { return self.get_label_text_loc(im, bbox); };
}

}  // namespace

void od_pred::save_pred_img(const det_dict& dets, image& im_inp, const std::string& im_name,
                            const std::string& dir_suffix, bool save_data) {
  const auto result = result_folder(_save_dir, "save_pred_img");
  const class_rename_map renames = this->get_rename_classes();
  write_result_image(result, dets, im_inp, im_name, dir_suffix, save_data,
                   drawing_style{_model_color, renames, label_points_of(*this)});
}

cv::Point od_pred::get_label_text_loc(const image& /*im_inp*/, const bbox_i& bbox) {
  return label_text_loc(bbox);
}

void od_pred::save_mark_img(image& im_mark, const std::string& im_name, const mark_group& marks,
                            const std::string& dir_suffix, bool save_data) {
  const auto result = result_folder(_save_dir, "save_mark_img");
  // Comes before the region is computed, because that reads the image's rows and columns.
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
  // The switch for the VOC form comes from _exports and not from the parsed options in _args, so
  // set_arg does not reach it.
  write_label_files(result_folder(_save_dir, "save_label_files"), dets, im_inp, im_name,
                    dir_suffix, _exports.voc_compat);
}

void od_pred::_show_img(const image& im_inp, const std::optional<std::string>& msg) {
  // The preview is given standard output as its stream, apart from the log lines, which go to
  // standard error.
  show_preview(im_inp, msg, std::cout);
}

}  // namespace odp
