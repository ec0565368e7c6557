#pragma once
// The folder run: every ".jpg" of the option img_dir through the detector,
// with the report files, the save step and the time summary.
#include <cstddef>
#include <functional>
#include <vector>

namespace odp {

class od_pred;

// Called with (images done, images found) after each image's record is
// released, in listing order, restored images of a resumed run included.
using folder_run_progress = std::function<void(std::size_t done, std::size_t num)>;

// How a folder run is driven. The defaults are pred_file's run: every
// image, one after the other, on the caller's thread, reports replaced.
struct folder_run_settings {
  // Continue an earlier run in the same result folder: images that have
  // their lines in "tm.csv" and "detail.csv" and whose outputs exist are
  // not predicted again; their lines are kept and count in the summary.
  bool resume = false;
  // Further detectors for a parallel run (worker pool); none: the
  // sequential run. Each creates its network when the run starts, as a
  // further executor over the first detector's weights where they can be
  // shared (od_pred::share_network_of).
  std::vector<od_pred*> more_workers;
  // See folder_run_progress; may be empty.
  folder_run_progress progress;
};

// Runs the whole folder, calling every step through `detector` so that a
// derived detector's versions take effect; sets detector._save_dir. Each
// image goes through the per-image unit (host/image_unit.h) and its record
// through the ordered writer to the opt-in exports, the report lines, the
// per-image log line and the statistics, in listing order whatever the
// driver. An image whose prediction gives no table is logged as "Failed!"
// and skipped; so is a file that is no regular file or is above the limits
// of image_limits_from_environment (image_limits.h), after an error line
// naming it. Every other error ends the run and reaches the caller
// unchanged (an out-of-memory error inside an image of the sequential run
// becomes an image_out_of_memory naming it), with the report files holding
// the lines written so far, and "summary.txt" the summary of the images
// done with a last line saying that the run ended early and why; all
// flushed and closed. A stop request (run_stop.h) ends the run that way
// after the images in hand, with run_stopped. The result folder and the
// export files are locked for the length of the run: a second run onto
// either is refused at its start, and so is a result folder that is a
// symbolic link.
void run_folder(od_pred& detector, const folder_run_settings& settings = {});

}  // namespace odp
