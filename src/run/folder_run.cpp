// The folder prediction run: the session's setup and end around one of two
// drivers, the sequential loop or the worker pool.
#include <exception>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>

#include <od_pred/folder_run.h>
#include <od_pred/log.h>
#include <od_pred/od_pred.h>
#include <od_pred/host/run_stop.h>
#include <od_pred/host/worker_count.h>

#include "run/image_stages.h"
#include "run/parallel_run.h"
#include "run/resume/run_record.h"
#include "run/run_error.h"
#include "run/run_session.h"

namespace odp {

namespace {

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
                  run_session& session) {
  std::vector<od_pred*> workers{&detector};
  for (od_pred* w : settings.more_workers) {
    w->_save_dir = detector._save_dir;
    // Networks are made here, one after the other, so that the workers'
    // threads only ever read the process-wide settings; each is a further
    // executor over the first one's weights where that network allows it.
    w->share_network_of(detector);
    w->init_caffe();
    workers.push_back(w);
  }
  const int cpus = usable_cpus();
  const int threads = threads_per_worker(cpus, static_cast<int>(workers.size()));
  log::debug("parallel run: {} workers, {} processors, {} threads per network", workers.size(),
             cpus, threads);
  const cv_threads_scope scope(threads);
  run_images_parallel(workers, detector, session.img_dir(), session.names(), session.done(),
                      session.keys(), session.limits(), session.writer());
}

void run_sequential(od_pred& detector, run_session& session, std::string& img_file) {
  const auto& names = session.names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (session.done()[i]) continue;
    throw_if_run_stopped();
    img_file = image_file_path(session.img_dir(), names[i]);
    session.submit(predict_and_save_image(detector, session.img_dir(), i, names[i],
                                          session.keys(), session.limits()));
    img_file.clear();
  }
}

}  // namespace

void run_folder(od_pred& detector, const folder_run_settings& settings) {
  run_session session(detector, settings.resume, settings.progress);
  std::string img_file;  // the image the sequential run works on, empty between images
  try {
    prefetch_network_file_digests(detector);  // made while the network starts
    detector.init_caffe();
    session.begin();
    if (settings.more_workers.empty())
      run_sequential(detector, session, img_file);
    else
      run_parallel(detector, settings, session);
    session.end();
  } catch (...) {
    std::exception_ptr error = name_out_of_memory(std::current_exception(), img_file);
    // A write that failed because the result folder went names the folder.
    if (const std::exception_ptr gone = session.result_folder_gone()) error = gone;
    session.end_early(error_text(error));
    std::rethrow_exception(error);
  }
}

}  // namespace odp
