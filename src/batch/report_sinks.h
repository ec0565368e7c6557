#pragma once
// The sinks every folder run has: the "tm.csv" and "detail.csv" lines, the
// per-image log lines and the statistics behind "summary.txt".
#include <cstddef>

#include "batch/ordered_writer.h"
#include "batch/reports.h"
#include "batch/run_stats.h"

namespace odp {

// One "tm.csv" and one "detail.csv" line per successful image. Restored
// records are on file already and are not written again.
class report_line_sink : public record_sink {
 public:
  explicit report_line_sink(report_files& files) : files_(files) {}
  void take(const image_record& r) override;

 private:
  report_files& files_;
};

// The per-image log line: "{}/{} {:50} {:>10}" with "Failed!" at error for a
// failed image, "{}/{} {:50} {:>10} {:>6.3f}s" at info otherwise. Restored
// records are not logged again.
class image_log_sink : public record_sink {
 public:
  explicit image_log_sink(std::size_t num) : num_(num) {}
  void take(const image_record& r) override;

 private:
  std::size_t num_;
};

// Adds the prediction time of every successful image, restored ones
// included, to the statistics.
class run_stats_sink : public record_sink {
 public:
  explicit run_stats_sink(run_stats& stats) : stats_(stats) {}
  void take(const image_record& r) override;

 private:
  run_stats& stats_;
};

}  // namespace odp
