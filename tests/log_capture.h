#pragma once
// Collects every message the library logs (debug level and up) while the
// object lives, the error-level and warning-level ones also on their own, then removes the
// sink again. The library calls the sink from every thread of a parallel
// run, so taking a message is serialised here; tests read the lines once the
// run is over.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <od_pred/log.h>

namespace odp::testing_support {

class log_capture {
 public:
  log_capture() {
    log::set_sink([this](log::level l, std::string_view m) {
      const std::lock_guard<std::mutex> lock(mutex_);
      lines.emplace_back(m);
      if (l == log::level::error) errors.emplace_back(m);
      if (l == log::level::warning) warnings.emplace_back(m);
    });
    log::set_level(log::level::debug);
  }
  ~log_capture() {
    log::set_sink(nullptr);
    log::set_level(log::level::info);
  }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<std::string> lines, errors, warnings;

 private:
  std::mutex mutex_;
};

}  // namespace odp::testing_support
