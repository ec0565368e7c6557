// Predicting and saving one image of a folder run.
#include "run/image_stages.h"

#include <filesystem>
#include <utility>

#include "common/writable_text.h"
#include "common/written_file.h"
#include "run/input/read_image.h"
#include "run/reports/run_exports.h"
#include "common/stopwatch.h"
#include "network/image_run_error.h"
#include "run/save/save_step.h"
#include "outputs/html/thumbnail.h"
#include <od_pred/log.h>
#include <od_pred/od_pred.h>

namespace odp {

// Takes one image of a folder run from its file to its saved outputs in three steps: read,
// predict, save. An image_work carries the pixels and the prediction from step to step, while an
// image_record collects what is reported. predict_and_save_image runs the steps in order on one
// detector and skips saving once the record is marked failed. Failures caught here stay in that
// record; other exceptions reach the caller.
std::string image_file_path(const std::string& img_dir, const std::string& name) {
  return (std::filesystem::path(img_dir) / name).string();
}

image_work read_image_work(const std::string& img_dir, std::size_t index, const std::string& name,
                           const image_limits& limits) {
  image_work w;
  w.index = index;
  w.name = name;
  w.img_file = image_file_path(img_dir, name);
  const stopwatch read_clock;
  w.im_inp = load_image_file(w.img_file, limits);
  w.tm_imread = read_clock.seconds();
  return w;
}

image_work read_stage(od_pred& detector, const std::string& img_dir, std::size_t index,
                      const std::string& name, const image_limits& limits) {
  // The hook runs before the file is loaded, so it is called even for an image whose loading then
  // throws.
  detector.before_pred_file(image_file_path(img_dir, name));
  return read_image_work(img_dir, index, name, limits);
}

image_record predict_stage(od_pred& detector, image_work& work) {
  image_record r;
  r.index = work.index;
  r.name = work.name;
  r.tm_imread = work.tm_imread;
  // Checked ahead of the network, so an unusable name costs no prediction; after_pred_file is not
  // called for it.
  if (auto problem = unusable_name_problem(work.name, exports_need_utf8(detector._exports))) {
    log::error("image {} is not predicted: {}", quoted_for_message(work.name), *problem);
    r.failed = true;
    r.failure = *problem;
    return r;
  }
  // Serves only to choose the failure text below: an image without pixels still goes through
  // pred_img.
  const bool decoded = !work.im_inp.empty();
  try {
    work.result = detector.pred_img(work.im_inp);
  } catch (const image_run_error& e) {
    // The network cannot run on this image alone: the run goes on.
    log::error("image {} ({} x {}) failed: {}", quoted_for_message(work.name), work.im_inp.cols,
               work.im_inp.rows, e.what());
    r.failed = true;
    r.failure = e.what();
    return r;
  }
  // save_stage dereferences dets without a test, so a result without a table has to end as failed
  // here. A table that is present but holds no rows goes on.
  if (!work.result.dets) {
    r.failed = true;
    r.failure = decoded ? "the prediction gave no table" : "the file does not decode as an image";
    return r;
  }
  detector.after_pred_file(*work.result.dets, work.im_inp);
  r.tm_result = work.result.tm;
  r.width = work.im_inp.cols;
  r.height = work.im_inp.rows;
  return r;
}

void save_stage(od_pred& detector, image_work& work, image_record& record,
                const std::vector<std::string>& keys) {
  det_dict& dets = *work.result.dets;
  const stopwatch save_clock;
  log::debug("");
  log::debug("============================ SAVE ============================");
  log::debug("");
  record.result_text = detector.get_pred_result_text(dets, work.im_inp);
  const bool html = detector._exports.html;
  image drawn;  // the result image as saved, for the report's thumbnail
  try {
    record.files = save_outputs(detector, dets, work.im_inp, work.name, record.result_text,
                                work.result.marks, html ? &drawn : nullptr);
  } catch (const file_name_too_long& e) {
    // A name only this image has: it fails alone, the run goes on.
    log::error("{}", escaped_for_log(e.what()));
    // Leaving here keeps the times, det_stat and dets of the record unfilled, so readers must look
    // at failed first.
    record.failed = true;
    record.failure = e.what();
    return;
  }
  if (html) {
    // drawn is still empty when save_outputs handed back no result image; the detections are then
    // drawn for the thumbnail from the input image and the table.
    const image thumb = drawn.empty()
                            ? thumbnail_with_detections(work.im_inp, dets, detector._model_color,
                                                        detector.get_rename_classes())
                            : thumbnail_of(drawn);
    record.files.push_back(save_thumbnail(detector._save_dir, work.name, thumb));
  }
  // Read after the thumbnail is written, so its cost counts as saving: 0.02 read, 0.10 predicted
  // and 0.03 saved give a tm of 0.15.
  record.tm_save = save_clock.seconds();
  // Added in this order, starting from 0, like the report's total column.
  record.tm = 0;
  record.tm += record.tm_imread;
  record.tm += record.tm_result.total;
  record.tm += record.tm_save;
  // Has to come before the move below, after which the table in work can no longer be relied on.
  record.det_stat = det_stat_of(dets, keys);
  record.dets = std::move(dets);
}

image_record predict_and_save_image(od_pred& detector, const std::string& img_dir,
                                    std::size_t index, const std::string& name,
                                    const std::vector<std::string>& keys,
                                    const image_limits& limits) {
  image_work work = read_stage(detector, img_dir, index, name, limits);
  image_record record = predict_stage(detector, work);
  if (!record.failed) save_stage(detector, work, record, keys);
  return record;
}

}  // namespace odp
