#pragma once
// What int8 calibration feeds the network: which images of the image
// folder, the options that shape their blobs, and the tiles each image
// becomes, through the same steps as pred_img.
#include <cstddef>
#include <string>
#include <vector>

#include <od_pred/image.h>
#include <od_pred/option_value.h>

#include "network/calibration/calibration_table.h"

namespace odp {

class od_pred;

// `count` of `names` spread evenly over them in byte order (the i-th of
// count is at i * names / count); all of them, sorted, when there are no
// more than `count`.
std::vector<std::string> spread_names(std::vector<std::string> names, std::size_t count);

// The options that change what the network sees, as the table holds them:
// the region of interest, resize, grey and tiling options of `args` and
// the whole-image pass.
std::vector<calibration::table_setting> blob_settings(const options_record& args,
                                                      bool whole_image_pass);

// The tiles pred_img runs the network on for `im` (no hooks called: the
// image as read): region of interest, resize, grey, the tiles of split and,
// with the whole-image pass, the whole resized image after them.
std::vector<image> network_tiles(const od_pred& detector, const image& im);

}  // namespace odp
