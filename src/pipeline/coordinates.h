#pragma once
// The region of interest of an image and the mapping from the coordinates
// the network ran in (the resized region) back to the input image.
#include <opencv2/core/types.hpp>

#include <od_pred/det.h>
#include <od_pred/option_value.h>
#include <od_pred/tile_locs.h>

namespace odp {

// The crop that the options roi_x1, roi_y1, roi_x2, roi_y2 ask for on an
// image `h` rows by `w` columns: the whole image unless roi_x1 >= 0,
// roi_y1 >= 0, roi_x2 > roi_x1 and roi_y2 > roi_y1. Edges beyond the image
// are cut back to it. Throws std::invalid_argument naming the four values
// when the region lies wholly outside the image.
cv::Rect region_of_interest(const options_record& args, int h, int w);

// A coordinate of the resized region back in the input image: divided by
// its resize factor, truncated toward zero, plus the region's origin.
// Throws std::invalid_argument for a factor that is not positive.
det_dict to_input_coordinates(const det_dict& dets, double scale_w, double scale_h,
                              cv::Point origin);
tile_locs to_input_coordinates(const tile_locs& locs, double scale_w, double scale_h,
                               cv::Point origin);

}  // namespace odp
