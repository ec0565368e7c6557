// The folder prediction run, step by step.
#include "detector/folder_run.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/image_limits.h"
#include "batch/image_listing.h"
#include "batch/read_image.h"
#include "batch/reports.h"
#include "batch/run_error.h"
#include "batch/run_stats.h"
#include "detector/run_exports.h"
#include "detector/save_step.h"
#include <od_pred/log.h>
#include "common/stopwatch.h"
#include <od_pred/od_pred.h>

namespace odp {

namespace {

// Where a run stands, so that a run an error ends can still summarise the
// images it has done.
struct run_state {
  std::optional<report_files> reports;
  run_stats stats;        // of the images done
  std::size_t num = 0;    // images found
  std::size_t done = 0;   // images finished, failed ones included
  std::string img_file;   // the image being worked on, empty between images

  void image_done() {
    ++done;
    img_file.clear();
  }
};

void run_images(od_pred& detector, run_state& state) {
  detector.init_caffe();
  const std::string img_dir = image_folder(detector._args);
  const image_limits limits = image_limits_from_environment();
  log::info("Predicting images in {}", img_dir);
  detector._save_dir = detector.get_pred_save_dir();

  report_files& reports = state.reports.emplace(detector._save_dir);
  const std::vector<std::string> keys = sorted_class_names(detector._model_index);
  reports.write_detail_header(keys);
  const std::unique_ptr<run_exports> exports = make_run_exports(detector);  // opt-in

  run_stats& stats = state.stats;
  const std::vector<std::string> names = list_jpg_names(img_dir);
  const std::size_t num = state.num = names.size();
  log::info("Found {} jpg files", num);
  detector.pred_file_startup(names);

  for (std::size_t i = 0; i < num; ++i) {
    const std::string& name = names[i];
    double tm = 0;
    const std::string img_file = (std::filesystem::path(img_dir) / name).string();
    state.img_file = img_file;
    detector.before_pred_file(img_file);

    const stopwatch read_clock;
    image im_inp = load_image_file(img_file, limits);
    const double tm_imread = read_clock.seconds();
    tm += tm_imread;

    pred_result result = detector.pred_img(im_inp);
    if (!result.dets) {
      log::error("{}/{} {:50} {:>10}", i + 1, num, name, "Failed!");
      state.image_done();
      continue;
    }
    det_dict& dets = *result.dets;
    detector.after_pred_file(dets, im_inp);

    const double tm_pred = result.tm.total;
    tm += tm_pred;

    const stopwatch save_clock;
    log::debug("");
    log::debug("============================ SAVE ============================");
    log::debug("");
    const std::string result_text = detector.get_pred_result_text(dets, im_inp);
    save_outputs(detector, dets, im_inp, name, result_text, result.marks);
    const double tm_save = save_clock.seconds();
    tm += tm_save;
    if (exports)
      exports->add_image(name, im_inp.cols, im_inp.rows, dets, label_folder_suffixes(detector));

    reports.write_tm(tm_csv_line(name, tm, tm_imread, tm_save, result.tm));
    reports.write_detail(detail_csv_line(name, result_text, class_counts(dets, keys)));
    log::info("{}/{} {:50} {:>10} {:>6.3f}s", i + 1, num, name, result_text, tm_pred);
    // Counted once its outputs and report lines are all written, so that the
    // summary of a run that ends early holds the images done.
    stats.add(tm_pred);
    state.image_done();
  }

  if (exports) exports->finish();
  const run_average avg = average(stats, num);
  detector.pred_file_teardown();
  for (const std::string& line : summary_lines(stats, avg, detector.get_summary_text_lines())) {
    reports.write_summary(line);
    log::info("{}", line);
  }
  reports.close();
}

// The summary of a run that `error` ended: the images done and why it
// ended. A failure to write it is logged; the run's own error is the one
// that reaches the caller.
void write_ended_early_summary(run_state& state, const std::exception_ptr& error) {
  if (!state.reports) return;
  try {
    for (const std::string& line : ended_early_summary_lines(state.stats, state.done, state.num,
                                                             error_text(error))) {
      state.reports->write_summary(line);
      log::info("{}", line);
    }
  } catch (const std::exception& e) {
    log::error("{}", e.what());
  }
}

}  // namespace

void run_folder(od_pred& detector) {
  run_state state;
  try {
    run_images(detector, state);
  } catch (...) {
    const std::exception_ptr error = name_out_of_memory(std::current_exception(), state.img_file);
    write_ended_early_summary(state, error);
    std::rethrow_exception(error);
  }
}

}  // namespace odp
