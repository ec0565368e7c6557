#pragma once
// The detector: the one object through which hosts use the system.
//
// Every operation is a virtual method, and operations call each other through
// the object, so a derived detector's versions take effect. Method bodies
// stay short: they read the options or hooks they need and call the free
// function of their subsystem.
//
// Methods whose comment begins with "Hook:" are there to be overridden: their
// defaults are neutral (notifications do nothing, merge_results returns its
// input, the two box-filter thresholds are -1, renaming is empty). Methods
// marked "Seam:" are overridden together to drive the pipeline without a
// network. Every other method may be overridden too, but is the system's own
// operation.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

#include <od_pred/det.h>
#include <od_pred/export_options.h>
#include <od_pred/im_detect_result.h>
#include <od_pred/image.h>
#include <od_pred/model_config.h>
#include <od_pred/net_handle.h>
#include <od_pred/option_value.h>
#include <od_pred/pred_result.h>
#include <od_pred/network_backend.h>
#include <od_pred/network_precision.h>
#include <od_pred/usage_error.h>

namespace odp {

// Named settings with their values as text (od_pred::get_result_settings).
using result_settings = std::vector<std::pair<std::string, std::string>>;

class od_pred {
 public:
  // Asks the configuration for its three mappings, then parses `args` (the
  // process's own arguments when absent). Throws usage_error on bad options.
  od_pred(std::shared_ptr<const model_config> config,
          std::optional<std::vector<std::string>> args);
  virtual ~od_pred();

  od_pred(const od_pred&) = delete;
  od_pred& operator=(const od_pred&) = delete;

  // ---- settings and lookups
  virtual void _parse_args(std::optional<std::vector<std::string>> args);
  // Existing fields take the values unchanged; unknown keys are ignored.
  virtual void set_args(const ordered_map<std::string, option_value>& params_dict);
  // Sets (or creates) one field, unchecked.
  virtual void set_arg(const std::string& k, option_value v);
  // First class name (in the mapping's order) with this index, if any.
  virtual std::optional<std::string> get_model_class_name(std::int64_t class_idx) const;
  virtual std::optional<std::int64_t> get_model_class_idx(const std::string& class_name) const;

  // ---- network
  // Seam: creates the network on first use; selects processor or graphics
  // card on every call.
  virtual void init_caffe();
  // Lets the default init_caffe, when it creates this detector's network,
  // make it a further executor of `first`'s network (caffe::Net::executor_of:
  // one copy of the weights for both) where the two name the same network
  // files, back end and precision and that network can be shared; otherwise
  // it loads its own as always. The folder run calls it for its further
  // workers. An overridden init_caffe gets what it builds.
  void share_network_of(const od_pred& first);
  // Seam: one tile through the network, which tests drive with known
  // arrays. `net` is the handle of `_caffe_net` (empty when an overridden
  // init_caffe made none; the default then throws).
  virtual im_detect_result im_detect(const net_handle& net, const image& im);
  // Raw scores and boxes of one tile to a detection table.
  virtual det_dict filter_result(const cv::Mat& cnn_scores, const cv::Mat& cnn_boxes);

  // ---- image prediction
  // Region of interest, resize, grey, tiles, network, assembly, then the
  // post-processing sequence. An empty image is "incorrect image!" and a
  // result without table.
  virtual pred_result pred_img(const image& im_inp);
  // Hook: sees the input image; its result is the image predicted.
  virtual image before_pred_image(const image& im_inp);
  // Hook: sees the finished table last; may change it in place.
  virtual void before_output_results(det_dict& result_dets);

  // ---- filters
  virtual det_dict filter_confidence(const det_dict& dets);
  virtual det_dict filter_bbox_size(const det_dict& dets);
  virtual det_dict filter_bbox_location(const det_dict& dets, int h_resize, int w_resize);
  // Hook: threshold of the box-shape filter; negative switches it off.
  virtual double get_bbox_size_min_ratio();
  // Hook: threshold of the border-distance filter; negative switches it off.
  virtual double get_bbox_to_border_min();

  // ---- merging
  // Hook: the merge step of pred_img; returns its input by default.
  virtual det_dict merge_results(const det_dict& dets);
  virtual det_dict merge_same_class_dets(const det_dict& dets, double iou_thresh = 0.0);
  virtual det_rows_pair merge_diff_class_dets(const det_rows& dets_1, const det_rows& dets_2,
                                              const std::string& out_conf = "MAX",
                                              double iou_thresh = 0.0);
  virtual det_pair merge_det(const det& det1, const det& det2,
                             const std::string& out_conf = "MAX", double iou_thresh = 0.0);
  virtual det_rows _do_merge_same_class_dets(const det_rows& dets, const std::string& out_conf,
                                             double iou_thresh);
  virtual det_rows_pair _do_merge_diff_class_dets(const det_rows& dets1, const det_rows& dets2,
                                                  const std::string& out_conf,
                                                  double iou_thresh);

  // ---- transforms
  virtual det_dict scale_results(const det_dict& dets, double resize_scale_w,
                                 double resize_scale_h);
  virtual det_dict add_bbox_out_margin(const det_dict& dets, int h_inp, int w_inp);
  virtual det_dict rename_results(const det_dict& dets);
  // Hook: class name -> new class name; empty by default.
  virtual class_rename_map get_rename_classes();

  // ---- folder run
  // Predicts every ".jpg" of the option img_dir, with reports and outputs.
  virtual void pred_file();
  // Hook: the result folder of the run (stored as _save_dir).
  virtual std::string get_pred_save_dir();
  // Hook: notified once with the image names, before the first image.
  virtual void pred_file_startup(const std::vector<std::string>& names);
  // Hook: notified with each image's path before it is read.
  virtual void before_pred_file(const std::string& img_file);
  // Hook: sees each predicted table and image; changes made to them carry
  // into the save step.
  virtual void after_pred_file(det_dict& dets, image& im_inp);
  // Hook: the result word of an image ("Found" or "None" by default).
  virtual std::string get_pred_result_text(const det_dict& dets, const image& im_inp);
  // Hook: the prefix of the result and mark image names.
  virtual std::string get_pred_file_prefix(const det_dict& dets, const image& im_inp,
                                           const std::string& result_text);
  // Hook: notified once after the last image.
  virtual void pred_file_teardown();
  // Hook: extra lines at the end of summary.txt.
  virtual std::vector<std::string> get_summary_text_lines();
  // Hook: settings of a derived detector that change its results beyond
  // the options (name, value as text), recorded in run_record.json so that
  // --resume refuses a run whose settings differ. None by default.
  virtual result_settings get_result_settings();

  // ---- outputs (all below `_save_dir`)
  // Draws the table into `im_inp` and writes it under images_pred<suffix>,
  // with a data file under data_pred<suffix> when `save_data`.
  virtual void save_pred_img(const det_dict& dets, image& im_inp, const std::string& im_name,
                             const std::string& dir_suffix, bool save_data = false);
  // Bottom-left point of a box's label text.
  virtual cv::Point get_label_text_loc(const image& im_inp, const bbox_i& bbox);
  // Draws tiles and one mark table into `im_mark` and writes it under
  // images_mark<suffix>, with a data file under data_mask<suffix>.
  virtual void save_mark_img(image& im_mark, const std::string& im_name, const mark_group& marks,
                             const std::string& dir_suffix, bool save_data = false);
  // Pascal VOC annotation and JPEG copy under dataset<suffix>.
  virtual void save_label_files(const det_dict& dets, const image& im_inp,
                                const std::string& im_name, const std::string& dir_suffix);
  // Debugging aid: shows the image in the window "Example" until a key.
  virtual void _show_img(const image& im_inp,
                         const std::optional<std::string>& msg = std::nullopt);

  // ---- attributes
  std::shared_ptr<const model_config> _model_config;
  class_index_map _model_index;
  class_color_map _model_color;
  class_confidence_map _model_confidence;
  std::vector<std::int64_t> _class_idxes;
  std::shared_ptr<caffe::Net> _caffe_net;  // empty until init_caffe creates it
  options_record _args;
  // Opt-in exports (host options such as --coco and --voc_compat), kept
  // apart from _args so the option table stays the detector's own.
  export_options _exports;
  // The library that runs the network on the processor (host option
  // --backend), read when init_caffe creates the network.
  network_backend _backend = network_backend::automatic;
  // The number format of the network's convolutions and inner products on
  // oneDNN (host option --precision), read when init_caffe creates the
  // network; bf16 needs the processor (--force_cpu 1) and oneDNN.
  network_precision _precision = network_precision::fp32;
  // With tiles (splits_num above 1): the whole resized image goes through
  // the network too, after the tiles, as one more tile whose rows join the
  // tiles' (host option --whole_image_pass); off by default.
  bool _whole_image_pass = false;
  // With precision int8: the calibration table, the ranges of the blobs
  // the int8 layers read (host option --calibration). init_caffe reads it
  // and checks it against the network files and the options that shape the
  // network's input; where no such file exists it first calibrates on up
  // to _calibration_images images of the option img_dir (host option
  // --calibration_images), spread over the folder's ".jpg" names in byte
  // order, and writes the table there. Empty: none (int8 then refuses to
  // start); a table without int8 is an error too.
  std::string _calibration;
  int _calibration_images = 100;
  std::string _save_dir;

 private:
  // The detector's own state, which neither hosts nor derived detectors
  // see (defined in the library).
  struct impl;
  std::unique_ptr<impl> _impl;
};

}  // namespace odp
