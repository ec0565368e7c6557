#pragma once
// The folder run: every ".jpg" of the option img_dir through the detector,
// with the report files, the save step and the time summary.
namespace odp {

class od_pred;

// Runs the whole folder, calling every step through `detector` so that a
// derived detector's versions take effect; sets detector._save_dir. An
// image whose prediction gives no table is logged as "Failed!" and skipped;
// so is a file that is no regular file or is above the limits of
// image_limits_from_environment (read_image.h), after an error line naming
// it. Every other error ends the run and reaches the caller unchanged (an
// out-of-memory error inside an image becomes an image_out_of_memory naming
// it), with the report files holding the lines written so far, and
// "summary.txt" the summary of the images done with a last line saying that
// the run ended early and why; all flushed and closed.
void run_folder(od_pred& detector);

}  // namespace odp
