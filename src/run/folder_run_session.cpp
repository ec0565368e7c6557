// The reports of one folder run: setup, records handed in, end.
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include <od_pred/host/folder_run_session.h>
#include <od_pred/image_listing.h>
#include <od_pred/log.h>
#include <od_pred/od_pred.h>

#include "common/writable_text.h"
#include "common/written_file.h"
#include "run/sinks/exports_sink.h"
#include "run/sinks/html_sink.h"
#include "run/sinks/image_log_sink.h"
#include "run/sinks/progress_sink.h"
#include "run/sinks/report_line_sink.h"
#include "run/reports/reports.h"
#include "run/resume/resume_state.h"
#include "run/resume/run_record.h"
#include "run/reports/run_exports.h"
#include "run/reports/run_stats.h"
#include "run/run_session.h"
#include "run/sinks/run_stats_sink.h"
#include "outputs/save_dir.h"
#include "run/save/save_step.h"
#include "run/run_locks.h"

namespace odp {

namespace {

// Whether every file the current switches make for an image of an earlier
// run exists as a regular file, not empty unless it is a data file (".csv",
// empty for an image without detections). Result and mark images carry the
// prefix of the image's result word (the prefix hook sees that word, an
// empty table and image).
bool outputs_exist(od_pred& detector, const image_record& r) {
  namespace fs = std::filesystem;
  const auto outputs = selected_outputs(detector);
  const std::string name =
      drawn_image_name(detector, outputs, det_dict{}, image{}, r.result_text, r.name, false);
  std::error_code ec;
  for (const auto& f : selected_output_files(outputs, name, r.name)) {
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

run_session::run_session(od_pred& detector, bool resume, progress_callback progress)
    : detector_(detector),
      resume_(resume),
      progress_(std::move(progress)),
      stats_(std::make_unique<run_stats>()) {}

run_session::~run_session() = default;

const std::string& run_session::save_dir() const { return detector_._save_dir; }

std::vector<record_sink*> run_session::build_sinks() {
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

void run_session::begin() {
  if (begun_) throw std::logic_error("folder_run_session: begin() was called before");
  begun_ = true;
  img_dir_ = image_folder(detector_._args);
  limits_ = image_limits_from_environment();
  log::info("Predicting images in {}", escaped_for_log(img_dir_));
  detector_._save_dir = detector_.get_pred_save_dir();
  // Before anything in it is read or written: a second run into the same
  // folder is refused here.
  locks_ = std::make_unique<run_locks>();
  locks_->lock_result_folder(detector_._save_dir);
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
  exports_ = make_run_exports(detector_, resume_, locks_.get());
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
  if (exports_) exports_->set_image_names(names_);  // the COCO image ids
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

void run_session::require_open(const char* what) const {
  if (!begun_ || !writer_)
    throw std::logic_error(fmt::format("folder_run_session: {} before begin()", what));
  if (ended_) throw std::logic_error(fmt::format("folder_run_session: {} after the end", what));
}

ordered_writer& run_session::writer() {
  require_open("writer()");
  return *writer_;
}

void run_session::submit(image_record r) {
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

void run_session::end() {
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

std::exception_ptr run_session::result_folder_gone() const {
  if (!reports_ || closed_) return nullptr;
  try {
    reports_->check_in_place();
  } catch (const std::exception&) {
    return std::current_exception();
  }
  return nullptr;
}

void run_session::end_early(const std::string& why) {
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

// ---- the hosts' session: the same run, without the writer

folder_run_session::folder_run_session(od_pred& detector, bool resume,
                                       progress_callback progress)
    : impl_(std::make_unique<run_session>(detector, resume, std::move(progress))) {}
folder_run_session::~folder_run_session() = default;

void folder_run_session::begin() { impl_->begin(); }
const std::string& folder_run_session::img_dir() const { return impl_->img_dir(); }
const std::vector<std::string>& folder_run_session::names() const { return impl_->names(); }
const std::vector<bool>& folder_run_session::done() const { return impl_->done(); }
const std::vector<std::string>& folder_run_session::keys() const { return impl_->keys(); }
const image_limits& folder_run_session::limits() const { return impl_->limits(); }
const std::string& folder_run_session::save_dir() const { return impl_->save_dir(); }
void folder_run_session::submit(image_record r) { impl_->submit(std::move(r)); }
std::size_t folder_run_session::released() const { return impl_->released(); }
std::size_t folder_run_session::total() const { return impl_->total(); }
bool folder_run_session::complete() const { return impl_->complete(); }
void folder_run_session::end() { impl_->end(); }
void folder_run_session::end_early(const std::string& why) { impl_->end_early(why); }

}  // namespace odp
