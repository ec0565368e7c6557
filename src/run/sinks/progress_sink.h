#pragma once
// The sink of the run's progress.
#include <cstddef>

#include <od_pred/folder_run.h>
#include "run/sinks/ordered_writer.h"

namespace odp {

// Tells the driver's host how far the run is, once per released record:
// (records released so far, images of the run).
class progress_sink : public record_sink {
 public:
  using callback = folder_run_progress;
  progress_sink(std::size_t num, const callback& report) : num_(num), report_(report) {}
  void take(const image_record&) override { report_(++done_, num_); }

 private:
  std::size_t num_;
  std::size_t done_ = 0;
  const callback& report_;
};

}  // namespace odp
