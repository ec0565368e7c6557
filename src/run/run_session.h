#pragma once
// One folder run's reports, whoever predicts its images: the work behind
// od_pred/host/folder_run_session.h, whose comments say what each step
// does. The drivers of run_folder use it directly, so that the worker pool
// reaches the ordered writer, which hosts do not see.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <od_pred/folder_run.h>
#include <od_pred/host/image_record.h>
#include <od_pred/image_limits.h>

#include "run/sinks/ordered_writer.h"

namespace odp {

class od_pred;
class report_files;
class run_exports;
class run_locks;
class html_sink;
struct run_stats;

class run_session {
 public:
  using progress_callback = folder_run_progress;

  run_session(od_pred& detector, bool resume, progress_callback progress = {});
  ~run_session();
  run_session(const run_session&) = delete;
  run_session& operator=(const run_session&) = delete;

  void begin();

  const std::string& img_dir() const { return img_dir_; }
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<bool>& done() const { return done_; }
  const std::vector<std::string>& keys() const { return keys_; }
  const image_limits& limits() const { return limits_; }
  const std::string& save_dir() const;

  // Checks a record made elsewhere against this run's exports, then hands
  // it to the writer (ordered_writer::submit, whose errors it throws).
  void submit(image_record r);
  // The writer that releases the records to the sinks; the worker pool
  // hands its records (checked by its own detectors) in here.
  ordered_writer& writer();

  std::size_t released() const { return writer_ ? writer_->next() : 0; }
  std::size_t total() const { return names_.size(); }
  bool complete() const { return writer_ && writer_->complete(); }

  void end();
  void end_early(const std::string& why);
  // The "deleted or replaced during the run" error when the report files are
  // not in the result folder (report_files::check_in_place), else nothing: a
  // failed write into a deleted folder is reported as that.
  std::exception_ptr result_folder_gone() const;

 private:
  // The sinks every driver's records go to, in order; the one place a new
  // sink is added.
  std::vector<record_sink*> build_sinks();
  void require_open(const char* what) const;

  od_pred& detector_;
  bool resume_;
  progress_callback progress_;
  bool begun_ = false, ended_ = false;
  bool closed_ = false;  // the summary is written and the reports closed
  // The result folder's and the export files' locks, released last.
  std::unique_ptr<run_locks> locks_;

  std::string img_dir_;
  image_limits limits_;
  std::vector<std::string> names_;
  std::vector<bool> done_;
  std::vector<std::string> keys_;

  std::unique_ptr<report_files> reports_;
  std::unique_ptr<run_exports> exports_;
  std::unique_ptr<html_sink> html_;
  std::unique_ptr<run_stats> stats_;  // of the images released

  // The sinks, owned here, and the writer that feeds them.
  std::vector<std::unique_ptr<record_sink>> sinks_;
  std::optional<ordered_writer> writer_;
};

}  // namespace odp
