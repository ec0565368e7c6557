/*
 * Feeds tm_result.total of images that did not fail into stats_.
 */
#include "run/sinks/run_stats_sink.h"

namespace odp {

void run_stats_sink::take(const image_record& r) {
  if (!r.failed) stats_.add(r.tm_result.total);
}

}  // namespace odp
