#pragma once
// The sink of the report lines: "tm.csv" and "detail.csv".
#include "run/sinks/ordered_writer.h"
#include "run/reports/reports.h"

namespace odp {

// One "tm.csv" and one "detail.csv" line per successful image. Restored
// records are on file already and are not written again. After every
// image the report files are checked in place (report_files::check_in_place):
// a result folder deleted or replaced during the run ends it.
class report_line_sink : public record_sink {
 public:
  explicit report_line_sink(report_files& files) : files_(files) {}
  void take(const image_record& r) override;

 private:
  report_files& files_;
};

}  // namespace odp
