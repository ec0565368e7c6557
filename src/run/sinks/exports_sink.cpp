/*
 * Passes each record to the exports as failed, restored or newly predicted, testing failure first;
 * label folder suffixes come from the detector's current switches.
 */
#include "run/sinks/exports_sink.h"

#include <od_pred/od_pred.h>

#include "run/save/output_selection.h"

namespace odp {

void exports_sink::take(const image_record& r) {
  if (r.failed)
    exports_.add_failed_image(r.name);
  else if (r.restored)
    exports_.add_restored_image(r.name, label_folder_suffixes(selected_outputs(detector_)));
  else
    exports_.add_image(r.name, r.width, r.height, r.dets,
                       label_folder_suffixes(selected_outputs(detector_)));
}

}  // namespace odp
