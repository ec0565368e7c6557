// The folder prediction run, step by step.
#include "detector/folder_run.h"

#include <filesystem>
#include <string>
#include <vector>

#include "batch/image_listing.h"
#include "batch/read_image.h"
#include "batch/reports.h"
#include "batch/run_stats.h"
#include "detector/save_step.h"
#include <od_pred/log.h>
#include "common/stopwatch.h"
#include <od_pred/od_pred.h>

namespace odp {

void run_folder(od_pred& detector) {
  detector.init_caffe();
  const std::string img_dir = image_folder(detector._args);
  log::info("Predicting images in {}", img_dir);
  detector._save_dir = detector.get_pred_save_dir();

  report_files reports(detector._save_dir);
  const std::vector<std::string> keys = sorted_class_names(detector._model_index);
  reports.write_detail_header(keys);

  run_stats stats;
  const std::vector<std::string> names = list_jpg_names(img_dir);
  const std::size_t num = names.size();
  log::info("Found {} jpg files", num);
  detector.pred_file_startup(names);

  for (std::size_t i = 0; i < num; ++i) {
    const std::string& name = names[i];
    double tm = 0;
    const std::string img_file = (std::filesystem::path(img_dir) / name).string();
    detector.before_pred_file(img_file);

    const stopwatch read_clock;
    image im_inp = decode_image(read_file_bytes(img_file));
    const double tm_imread = read_clock.seconds();
    tm += tm_imread;

    pred_result result = detector.pred_img(im_inp);
    if (!result.dets) {
      log::error("{}/{} {:50} {:>10}", i + 1, num, name, "Failed!");
      continue;
    }
    det_dict& dets = *result.dets;
    detector.after_pred_file(dets, im_inp);

    const double tm_pred = result.tm.total;
    tm += tm_pred;
    stats.add(tm_pred);

    const stopwatch save_clock;
    log::debug("");
    log::debug("============================ SAVE ============================");
    log::debug("");
    const std::string result_text = detector.get_pred_result_text(dets, im_inp);
    save_outputs(detector, dets, im_inp, name, result_text, result.marks);
    const double tm_save = save_clock.seconds();
    tm += tm_save;

    reports.write_tm(tm_csv_line(name, tm, tm_imread, tm_save, result.tm));
    reports.write_detail(detail_csv_line(name, result_text, class_counts(dets, keys)));
    log::info("{}/{} {:50} {:>10} {:>6.3f}s", i + 1, num, name, result_text, tm_pred);
  }

  const run_average avg = average(stats, num);
  detector.pred_file_teardown();
  for (const std::string& line : summary_lines(stats, avg, detector.get_summary_text_lines())) {
    reports.write_summary(line);
    log::info("{}", line);
  }
  reports.close();
}

}  // namespace odp
