#pragma once
// The folder run: every ".jpg" of the option img_dir through the detector,
// with the report files, the save step and the time summary.
namespace odp {

class od_pred;

// Runs the whole folder, calling every step through `detector` so that a
// derived detector's versions take effect; sets detector._save_dir. An
// image whose prediction gives no table is logged as "Failed!" and skipped;
// every other error ends the run and reaches the caller unchanged, with the
// report files holding the lines written so far, flushed and closed.
void run_folder(od_pred& detector);

}  // namespace odp
