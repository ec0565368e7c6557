// The reports of one folder run: setup, records handed in, end.
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include <od_pred/folder_run_session.h>
#include <od_pred/image_listing.h>
#include <od_pred/log.h>
#include <od_pred/od_pred.h>

#include "common/writable_text.h"
#include "common/written_file.h"
#include "run/exports_sink.h"
#include "run/html_sink.h"
#include "run/image_log_sink.h"
#include "run/progress_sink.h"
#include "run/report_line_sink.h"
#include "run/reports.h"
#include "run/resume_state.h"
#include "run/run_record.h"
#include "run/run_exports.h"
#include "run/run_stats.h"
#include "run/run_stats_sink.h"
#include "run/save_dir.h"
#include "run/save_step.h"

namespace odp {

namespace {

// Whether every file the current switches make for an image of an earlier
// run exists as a regular file, not empty unless it is a data file (".csv",
// empty for an image without detections). Result and mark images carry the
// prefix of the image's result word (the prefix hook sees that word, an
// empty table and image).
bool outputs_exist(od_pred& detector, const image_record& r) {
  namespace fs = std::filesystem;
  const auto plan = plan_of(detector);
  const std::string name =
      drawn_image_name(detector, plan, det_dict{}, image{}, r.result_text, r.name, false);
  std::error_code ec;
  for (const auto& f : planned_paths(plan, name, r.name)) {
    const fs::path p = fs::path(detector._save_dir) / f;
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) return false;
    if (p.extension() != ".csv" && fs::file_size(p, ec) == 0) return false;
  }
  return true;
}

// Removes the temporaries that killed runs left (remove_stale_temporaries)
// in the result folder, its folders and the export targets' folders.
void remove_stale_run_temporaries(const std::string& save_dir, const export_options& exports) {
  namespace fs = std::filesystem;
  std::size_t removed = remove_stale_temporaries(save_dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(save_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) removed += remove_stale_temporaries(it->path());
  for (const export_target& t : export_targets(exports))
    removed += remove_stale_temporaries(t.file.has_parent_path() ? t.file.parent_path() : ".");
  if (removed > 0) log::info("Removed {} temporary files of earlier runs", removed);
}

}  // namespace

folder_run_session::folder_run_session(od_pred& detector, bool resume,
                                       progress_callback progress)
    : detector_(detector),
      resume_(resume),
      progress_(std::move(progress)),
      stats_(std::make_unique<run_stats>()) {}

folder_run_session::~folder_run_session() = default;

const std::string& folder_run_session::save_dir() const { return detector_._save_dir; }

std::vector<record_sink*> folder_run_session::build_sinks() {
  std::vector<record_sink*> out;
  auto add = [&](std::unique_ptr<record_sink> s) {
    out.push_back(s.get());
    sinks_.push_back(std::move(s));
  };
  if (exports_) add(std::make_unique<exports_sink>(*exports_, detector_));
  if (html_) out.push_back(html_.get());
  add(std::make_unique<report_line_sink>(*reports_));
  add(std::make_unique<image_log_sink>(names_.size()));
  // The statistics last: an image counts once its lines are written, so
  // that the summary of a run that ends early holds the images done.
  add(std::make_unique<run_stats_sink>(*stats_));
  if (progress_) add(std::make_unique<progress_sink>(names_.size(), progress_));
  return out;
}

void folder_run_session::begin() {
  if (begun_) throw std::logic_error("folder_run_session: begin() was called before");
  begun_ = true;
  img_dir_ = image_folder(detector_._args);
  limits_ = image_limits_from_environment();
  log::info("Predicting images in {}", escaped_for_log(img_dir_));
  detector_._save_dir = detector_.get_pred_save_dir();
  keys_ = sorted_class_names(detector_._model_index);
  // What decides the results; a resumed run continues only the same run.
  const std::vector<run_record_item> record = run_record_of(detector_);
  if (resume_) {
    check_run_record(detector_._save_dir, record, network_file_paths_of(detector_));
    remove_stale_run_temporaries(detector_._save_dir, detector_._exports);
  }

  resume_state resumed;
  // The opt-in exports; a resumed run reads back what they need of the
  // images done before.
  exports_ = make_run_exports(detector_, resume_);
  if (resume_) {
    names_ = list_jpg_names(img_dir_);
    resumed = load_resume_state(detector_._save_dir, names_, keys_, [&](const image_record& r) {
      return outputs_exist(detector_, r) && (!exports_ || exports_->can_restore(r.name));
    });
    reports_ = std::make_unique<report_files>(detector_._save_dir, keys_, resumed.kept);
  } else {
    reports_ = std::make_unique<report_files>(detector_._save_dir);
    reports_->write_detail_header(keys_);
  }
  write_run_record(detector_._save_dir, record);
  if (!resume_) names_ = list_jpg_names(img_dir_);
  const std::size_t num = names_.size();
  log::info("Found {} jpg files", num);
  if (resume_) log::info("Resuming: {} of {} images are done already", resumed.done.size(), num);
  detector_.pred_file_startup(names_);

  html_ = make_html_sink(detector_, keys_);  // opt-in
  writer_.emplace(num, build_sinks());
  done_.assign(num, false);
  for (image_record& r : resumed.done) {
    done_[r.index] = true;
    writer_->submit(std::move(r));
  }
}

void folder_run_session::require_open(const char* what) const {
  if (!begun_ || !writer_)
    throw std::logic_error(fmt::format("folder_run_session: {} before begin()", what));
  if (ended_) throw std::logic_error(fmt::format("folder_run_session: {} after the end", what));
}

ordered_writer& folder_run_session::writer() {
  require_open("writer()");
  return *writer_;
}

void folder_run_session::submit(image_record r) {
  require_open("submit()");
  // A record made in another process whose detector had no export on: the
  // name is checked against this run's exports too.
  if (!r.failed && !r.restored)
    if (auto problem = unusable_name_problem(r.name, exports_need_utf8(detector_._exports))) {
      log::error("image {} is not taken: {}", quoted_for_message(r.name), *problem);
      r.failed = true;
      r.failure = *problem;
    }
  writer_->submit(std::move(r));
}

void folder_run_session::end() {
  require_open("end()");
  if (!writer_->complete())
    throw std::logic_error(fmt::format("folder_run_session: end() with {} of {} images released",
                                       writer_->next(), names_.size()));
  ended_ = true;
  if (exports_) exports_->finish();
  const run_average avg = average(*stats_, names_.size());
  detector_.pred_file_teardown();
  const std::vector<std::string> summary =
      summary_lines(*stats_, avg, detector_.get_summary_text_lines());
  for (const std::string& line : summary) {
    reports_->write_summary(line);
    log::info("{}", line);
  }
  reports_->close();
  closed_ = true;
  if (html_) html_->finish(summary, exports_ ? exports_->evaluation() : nullptr);
}

void folder_run_session::end_early(const std::string& why) {
  ended_ = true;
  if (!reports_ || closed_) return;
  closed_ = true;
  try {
    for (const std::string& line :
         ended_early_summary_lines(*stats_, released(), names_.size(), why)) {
      reports_->write_summary(line);
      log::info("{}", line);
    }
  } catch (const std::exception& e) {
    log::error("{}", e.what());
  }
  try {
    reports_->close();
  } catch (const std::exception& e) {
    log::error("{}", e.what());
  }
}

}  // namespace odp
