#pragma once
// The two lines every post-processing operation of the detector opens with.
#include <string_view>

#include <od_pred/det.h>

namespace odp {

// Logs at debug level "-------------- <name> --------------" and a dump of
// `dets`. The dump is built only when debug logging is on.
void log_stage_start(std::string_view name, const det_dict& dets);

}  // namespace odp
