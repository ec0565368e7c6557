// The folder prediction run, step by step.
#include "detector/folder_run.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "batch/image_limits.h"
#include "batch/image_listing.h"
#include "batch/ordered_writer.h"
#include "batch/report_sinks.h"
#include "batch/reports.h"
#include "batch/resume_state.h"
#include "batch/run_error.h"
#include "batch/run_stats.h"
#include "batch/worker_count.h"
#include "detector/html_sink.h"
#include "detector/image_unit.h"
#include "detector/parallel_run.h"
#include "detector/run_exports.h"
#include "detector/save_step.h"
#include <od_pred/log.h>
#include <od_pred/od_pred.h>

namespace odp {

namespace {

// Where a run stands, so that a run an error ends can still summarise the
// images it has done.
struct run_state {
  std::unique_ptr<report_files> reports;
  run_stats stats;                          // of the images released
  std::size_t num = 0;                      // images found
  std::optional<ordered_writer> writer;     // its next() counts the images done
  std::string img_file;  // the image the sequential run works on, empty between images

  std::size_t done() const { return writer ? writer->next() : 0; }
};

// The opt-in exports fed from the released records: every successfully
// predicted image of this run, in listing order, after its outputs.
class exports_sink : public record_sink {
 public:
  exports_sink(run_exports& exports, od_pred& detector) : exports_(exports), detector_(detector) {}
  void take(const image_record& r) override {
    if (r.failed) return;
    if (r.restored)
      exports_.add_restored_image(r.name, label_folder_suffixes(detector_));
    else
      exports_.add_image(r.name, r.width, r.height, r.dets, label_folder_suffixes(detector_));
  }

 private:
  run_exports& exports_;
  od_pred& detector_;
};

// Tells the driver's host how far the run is, once per released record.
class progress_sink : public record_sink {
 public:
  progress_sink(std::size_t num, const folder_run_settings::progress_callback& report)
      : num_(num), report_(report) {}
  void take(const image_record&) override { report_(++done_, num_); }

 private:
  std::size_t num_;
  std::size_t done_ = 0;
  const folder_run_settings::progress_callback& report_;
};

// Whether every file the current switches make for an image of an earlier
// run exists. Result and mark images carry the prefix of the image's
// result word (the prefix hook sees that word, an empty table and image).
bool outputs_exist(od_pred& detector, const image_record& r) {
  namespace fs = std::filesystem;
  const auto plan = plan_of(detector);
  std::string name;
  for (const auto& out : plan)
    if (out.op != output_op::label_files) {
      name = detector.get_pred_file_prefix(det_dict{}, image{}, r.result_text) + r.name;
      break;
    }
  std::error_code ec;
  for (const auto& f : planned_paths(plan, name, r.name))
    if (!fs::exists(fs::path(detector._save_dir) / f, ec)) return false;
  return true;
}

// OpenCV's processor threads for the length of a parallel run.
class cv_threads_scope {
 public:
  explicit cv_threads_scope(int n) : before_(cv::getNumThreads()) { cv::setNumThreads(n); }
  ~cv_threads_scope() { cv::setNumThreads(before_); }
  cv_threads_scope(const cv_threads_scope&) = delete;
  cv_threads_scope& operator=(const cv_threads_scope&) = delete;

 private:
  int before_;
};

void run_parallel(od_pred& detector, const folder_run_settings& settings,
                  const std::string& img_dir, const std::vector<std::string>& names,
                  const std::vector<bool>& skip, const std::vector<std::string>& keys,
                  const image_limits& limits, ordered_writer& writer) {
  std::vector<od_pred*> workers{&detector};
  for (od_pred* w : settings.more_workers) {
    w->_save_dir = detector._save_dir;
    // Networks are made here, one after the other, so that the workers'
    // threads only ever read the process-wide settings.
    w->init_caffe();
    workers.push_back(w);
  }
  const int cpus = usable_cpus();
  const int threads = threads_per_worker(cpus, static_cast<int>(workers.size()));
  log::debug("parallel run: {} workers, {} processors, {} threads per network", workers.size(),
             cpus, threads);
  const cv_threads_scope scope(threads);
  run_images_parallel(workers, detector, img_dir, names, skip, keys, limits, writer);
}

void run_images(od_pred& detector, const folder_run_settings& settings, run_state& state) {
  detector.init_caffe();
  const std::string img_dir = image_folder(detector._args);
  const image_limits limits = image_limits_from_environment();
  log::info("Predicting images in {}", img_dir);
  detector._save_dir = detector.get_pred_save_dir();
  const std::vector<std::string> keys = sorted_class_names(detector._model_index);

  std::vector<std::string> names;
  resume_state resumed;
  // The opt-in exports; a resumed run reads back what they need of the
  // images done before.
  const std::unique_ptr<run_exports> exports = make_run_exports(detector, settings.resume);
  if (settings.resume) {
    names = list_jpg_names(img_dir);
    resumed = load_resume_state(detector._save_dir, names, keys, [&](const image_record& r) {
      return outputs_exist(detector, r) && (!exports || exports->can_restore(r.name));
    });
    state.reports = std::make_unique<report_files>(detector._save_dir, keys, resumed.kept);
  } else {
    state.reports = std::make_unique<report_files>(detector._save_dir);
    state.reports->write_detail_header(keys);
  }
  report_files& reports = *state.reports;
  if (!settings.resume) names = list_jpg_names(img_dir);
  const std::size_t num = state.num = names.size();
  log::info("Found {} jpg files", num);
  if (settings.resume)
    log::info("Resuming: {} of {} images are done already", resumed.done.size(), num);
  detector.pred_file_startup(names);

  std::optional<exports_sink> export_lines;
  const std::unique_ptr<html_sink> html = make_html_sink(detector, keys);  // opt-in
  std::optional<progress_sink> progress;
  report_line_sink lines(reports);
  image_log_sink image_lines(num);
  run_stats_sink stats_sink(state.stats);
  std::vector<record_sink*> sinks;
  if (exports) sinks.push_back(&export_lines.emplace(*exports, detector));
  if (html) sinks.push_back(html.get());
  // The statistics last: an image counts once its lines are written, so
  // that the summary of a run that ends early holds the images done.
  for (record_sink* s : std::initializer_list<record_sink*>{&lines, &image_lines, &stats_sink})
    sinks.push_back(s);
  if (settings.progress) sinks.push_back(&progress.emplace(num, settings.progress));
  ordered_writer& writer = state.writer.emplace(num, sinks);
  std::vector<bool> skip(num, false);
  for (image_record& r : resumed.done) {
    skip[r.index] = true;
    writer.submit(std::move(r));
  }

  if (settings.more_workers.empty()) {
    for (std::size_t i = 0; i < num; ++i) {
      if (skip[i]) continue;
      state.img_file = image_file_path(img_dir, names[i]);
      writer.submit(predict_and_save_image(detector, img_dir, i, names[i], keys, limits));
      state.img_file.clear();
    }
  } else {
    run_parallel(detector, settings, img_dir, names, skip, keys, limits, writer);
  }

  if (exports) exports->finish();
  const run_average avg = average(state.stats, num);
  detector.pred_file_teardown();
  const std::vector<std::string> summary =
      summary_lines(state.stats, avg, detector.get_summary_text_lines());
  for (const std::string& line : summary) {
    reports.write_summary(line);
    log::info("{}", line);
  }
  reports.close();
  if (html) html->finish(summary);
}

// The summary of a run that `error` ended: the images done and why it
// ended. A failure to write it is logged; the run's own error is the one
// that reaches the caller.
void write_ended_early_summary(run_state& state, const std::exception_ptr& error) {
  if (!state.reports) return;
  try {
    for (const std::string& line : ended_early_summary_lines(state.stats, state.done(), state.num,
                                                             error_text(error))) {
      state.reports->write_summary(line);
      log::info("{}", line);
    }
  } catch (const std::exception& e) {
    log::error("{}", e.what());
  }
}

}  // namespace

void run_folder(od_pred& detector, const folder_run_settings& settings) {
  run_state state;
  try {
    run_images(detector, settings, state);
  } catch (...) {
    const std::exception_ptr error = name_out_of_memory(std::current_exception(), state.img_file);
    write_ended_early_summary(state, error);
    std::rethrow_exception(error);
  }
}

}  // namespace odp
