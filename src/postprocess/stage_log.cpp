/*
 * Logs a heading line, then a lazily built dump of the table.
 */
#include "postprocess/stage_log.h"

#include <od_pred/log.h>

namespace odp {

void log_stage_start(std::string_view name, const det_dict& dets) {
  log::debug("-------------- {} --------------", name);
  log::debug_lazy([&] { return dump(dets); });
}

}  // namespace odp
