#pragma once
// One folder run's reports, whoever predicts its images: the setup (result
// folder, report files or the state of an earlier run, opt-in exports), the
// records handed in, released in listing order, and the end (exports
// finished, teardown hook, summary). The sequential loop and the worker pool
// of run_folder run the same session, and so does a distributed runner that
// computes the records in other processes and hands them in here.
//
//   session.begin();                      // names(), done(), img_dir(), ...
//   for each image not done: session.submit(record);   // any order
//   session.end();                        // or end_early(why) on an error
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <od_pred/folder_run.h>
#include <od_pred/image_limits.h>
#include <od_pred/host/image_record.h>

namespace odp {

class od_pred;
class run_session;

class folder_run_session {
 public:
  // Called with (images done, images found) after each record is
  // released, in listing order, restored images of a resumed run included.
  using progress_callback = folder_run_progress;

  // Every hook of the setup and the end is called on `detector`, which must
  // outlive the session. `resume`: continue the earlier run in the result
  // folder (see folder_run_settings); `progress`: may be empty.
  folder_run_session(od_pred& detector, bool resume, progress_callback progress = {});
  ~folder_run_session();
  folder_run_session(const folder_run_session&) = delete;
  folder_run_session& operator=(const folder_run_session&) = delete;

  // Logs "Predicting images in", sets detector._save_dir from
  // get_pred_save_dir(), lists the folder, opens the report files (with
  // the lines of the images an earlier run did when resuming), the exports
  // and the sinks, calls pred_file_startup and hands in the restored
  // records. The network is not touched: the caller creates it if it
  // predicts here. Called once; throws std::logic_error the second time.
  void begin();

  // After begin(): the folder, its ".jpg" names in listing order, which of
  // them an earlier run did already (all false without resume), the class
  // names of the count columns and the image limits of the environment.
  const std::string& img_dir() const;
  const std::vector<std::string>& names() const;
  const std::vector<bool>& done() const;
  const std::vector<std::string>& keys() const;
  const image_limits& limits() const;
  const std::string& save_dir() const;

  // The record of image r.index of names(), in any order: released to the
  // report files, the exports and the log in listing order. Throws
  // std::logic_error for an index outside the listing or one handed in
  // before; an error of a report reaches the caller. A successful record
  // whose name this run's exports cannot hold (unusable_name_problem; made
  // by a detector without them, in another process) becomes a failed one,
  // with an error line naming it. Throws std::logic_error before begin() or
  // after end().
  void submit(image_record r);

  // Images released so far (restored ones included) and images listed.
  std::size_t released() const;
  std::size_t total() const;
  bool complete() const;

  // Finishes the exports, calls pred_file_teardown, writes the summary to
  // "summary.txt" and the log, closes the report files and writes the
  // HTML report's pages (when it is on). Throws
  // std::logic_error when images are still missing.
  void end();

  // The ended-early summary after an error ended the run: the images
  // released and `why` (one line), logged too; then the report files are
  // closed. Nothing before begin() has opened the reports, nor once end()
  // or end_early() has closed them. A failure to write it is logged, not
  // thrown.
  void end_early(const std::string& why);

 private:
  std::unique_ptr<run_session> impl_;
};

}  // namespace odp
