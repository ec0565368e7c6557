/*
 * Appends the two lines of a fresh success; failed images still reach check_in_place().
 */
#include "run/sinks/report_line_sink.h"

namespace odp {

void report_line_sink::take(const image_record& r) {
  if (r.restored) return;
  if (!r.failed) {
    files_.write_tm(tm_csv_line(r));
    files_.write_detail(detail_csv_line(r));
  }
  files_.check_in_place();
}

}  // namespace odp
