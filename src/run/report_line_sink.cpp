/*
 * Passes the lines of newly predicted, successful images to report_files.
 */
#include "run/report_line_sink.h"

namespace odp {

void report_line_sink::take(const image_record& r) {
  if (r.failed || r.restored) return;
  files_.write_tm(tm_csv_line(r));
  files_.write_detail(detail_csv_line(r));
}

}  // namespace odp
