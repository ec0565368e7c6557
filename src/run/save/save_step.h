#pragma once
// The save step of a folder run: makes the outputs of one predicted image
// through the detector's own output operations.
#include <string>
#include <vector>

#include "run/save/output_selection.h"
#include <od_pred/det.h>
#include <od_pred/image.h>
#include <od_pred/pred_result.h>

namespace odp {

class od_pred;

// Makes the outputs that the detector's switches (read now) turn on, each
// through the detector's own operation. Result and mark images are named
// get_pred_file_prefix(...) + file_name (a prefix that would leave the
// output folder is refused, see check_file_prefix) and drawn on their own copy of
// the image; label files are named file_name and get the image itself.
// The mark tables lie in the resized region's coordinates: their label
// files get them mapped back onto the input image, while the mark images
// get them as they are. Returns the files written, relative to the result
// folder, in the order they were made. When `drawn` is given, it receives
// the drawn copy of the result image (empty when no result image is made).
std::vector<std::string> save_outputs(od_pred& detector, const det_dict& dets, const image& im_inp,
                  const std::string& file_name, const std::string& result_text,
                  const mark_details& marks, image* drawn = nullptr);

// The one name of the result and mark images of an image listed as
// `file_name`: get_pred_file_prefix(dets, im_inp, result_text) + file_name,
// asked of the detector only when `outputs` hold a result or a mark image
// ("" otherwise). With `check_prefix`, a prefix check_file_prefix refuses
// throws.
std::string drawn_image_name(od_pred& detector, const std::vector<selected_output>& outputs,
                             const det_dict& dets, const image& im_inp,
                             const std::string& result_text, const std::string& file_name,
                             bool check_prefix);

}  // namespace odp
