/*
 * Quiets glog and OpenCV through process-wide settings, applied once even when several threads
 * call together.
 */
#include <od_pred/host/network_logging.h>

#include <cstdlib>
#include <mutex>

#include <opencv2/core/utils/logger.hpp>

namespace odp {

void silence_network_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The last argument, 1, overwrites a value already in the environment.
    setenv("GLOG_minloglevel", "3", 1);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  });
}

}  // namespace odp
