#pragma once
// The mark image: tile outlines and one intermediate detection table, drawn
// onto the input image, with its data file.
#include <filesystem>
#include <optional>
#include <string>

#include <opencv2/core/types.hpp>

#include <od_pred/image.h>
#include <od_pred/pred_result.h>
#include <od_pred/tile_locs.h>
#include "outputs/drawing/detection_drawing.h"

namespace odp {

// Colour of the tile outlines, whatever the class colours.
inline constexpr bgr_color tile_outline_color{255, 0, 0};

// Outlines of every tile (thickness 2) when there is more than one tile;
// nothing for a single tile or no tile locations.
void draw_tile_outlines(image& im, const std::optional<tile_locs>& split_locs);

// The group with its tiles and boxes moved from the resized region in which
// the network ran into the input image: divided by the two resize factors,
// truncated, plus `origin`, the region's top-left corner. Throws
// std::invalid_argument for a factor that is not positive.
mark_group marks_in_input_image(const mark_group& marks, cv::Point origin);

// Whether mapping would change nothing (both factors 1, origin at 0, 0).
bool marks_need_mapping(const mark_group& marks, cv::Point origin);

// Draws tile outlines, then the detections of `marks`, both mapped into the
// input image, into `im_mark` and writes it as JPEG (quality 50) to
// <result>/images_mark<suffix>/<im_name>; with `save_data`, first opens
// <result>/data_mask<suffix>/<im_name without extension>.csv, one line per
// drawn box.
void write_mark_image(const std::filesystem::path& result, image& im_mark,
                      const std::string& im_name, const mark_group& marks, cv::Point origin,
                      const std::string& dir_suffix, bool save_data, const drawing_style& style);

}  // namespace odp
