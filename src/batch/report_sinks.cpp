// The standard sinks of the ordered writer.
#include "batch/report_sinks.h"

#include <od_pred/log.h>

namespace odp {

void report_line_sink::take(const image_record& r) {
  // Restored records leave before the check at the end as well.
  if (r.restored) return;
  if (!r.failed) {
    files_.write_tm(tm_csv_line(r));
    files_.write_detail(detail_csv_line(r));
  }
  // Reached for failed images too, which add no line of their own.
  files_.check_in_place();
}

void image_log_sink::take(const image_record& r) {
  if (r.restored) return;
  if (r.failed)
    log::error("{}/{} {:50} {:>10}", r.index + 1, num_, r.name, "Failed!");
  else
    log::info("{}/{} {:50} {:>10} {:>6.3f}s", r.index + 1, num_, r.name, r.result_text,
              r.tm_result.total);
}

void run_stats_sink::take(const image_record& r) {
  // Unlike the other two sinks, this one has no test for restored records: their total counts like
  // that of a new image.
  if (!r.failed) stats_.add(r.tm_result.total);
}

}  // namespace odp
