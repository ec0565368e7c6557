#pragma once
// The sink of the run's statistics, behind "summary.txt".
#include "run/sinks/ordered_writer.h"
#include "run/reports/run_stats.h"

namespace odp {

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
