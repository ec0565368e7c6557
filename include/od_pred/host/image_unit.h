#pragma once
// The folder run's unit for one image, as a distributed runner calls it in
// its workers: read, predict and save one listed image into the detector's
// `_save_dir`, giving the record a folder_run_session takes.
#include <cstddef>
#include <string>
#include <vector>

#include <od_pred/image_limits.h>
#include <od_pred/host/image_record.h>

namespace odp {

class od_pred;

// before_pred_file, reading img_dir/name within `limits` (a file that is no
// regular file, is above the limits or does not decode is a failed
// record; so is a name the reports or the detector's exports cannot hold,
// or an output name too long for the file system), pred_img,
// after_pred_file, the result word and the outputs the switches turn on; `keys` are the count columns (sorted_class_names). An
// image without a table is a failed record; other errors reach the caller.
// The network must exist (init_caffe).
image_record predict_and_save_image(od_pred& detector, const std::string& img_dir,
                                    std::size_t index, const std::string& name,
                                    const std::vector<std::string>& keys,
                                    const image_limits& limits);

}  // namespace odp
