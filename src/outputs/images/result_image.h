#pragma once
// The result image of one detection table, with its data file.
#include <filesystem>
#include <string>

#include <od_pred/det.h>
#include <od_pred/image.h>
#include "outputs/drawing/detection_drawing.h"

namespace odp {

// Draws `dets` into `im_inp` and writes it as JPEG (quality 50) to
// <result>/images_pred<suffix>/<im_name>; with `save_data`, first opens
// <result>/data_pred<suffix>/<im_name without extension>.csv and writes one
// line per drawn box. Folders are created as needed, files replaced.
void write_result_image(const std::filesystem::path& result, const det_dict& dets, image& im_inp,
                      const std::string& im_name, const std::string& dir_suffix, bool save_data,
                      const drawing_style& style);

}  // namespace odp
