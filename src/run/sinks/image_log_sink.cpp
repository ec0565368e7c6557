/*
 * Logs one line for each record that was not restored, counting images from 1 and escaping names
 * and result texts first.
 */
#include "run/sinks/image_log_sink.h"

#include <od_pred/log.h>

#include "common/writable_text.h"

namespace odp {

void image_log_sink::take(const image_record& r) {
  if (r.restored) return;
  if (r.failed)
    log::error("{}/{} {:50} {:>10}", r.index + 1, num_, escaped_for_log(r.name), "Failed!");
  else
    log::info("{}/{} {:50} {:>10} {:>6.3f}s", r.index + 1, num_, escaped_for_log(r.name),
              escaped_for_log(r.result_text),
              r.tm_result.total);
}

}  // namespace odp
