#pragma once
// The detection drawing shared by the result image and the mark image: box
// outlines and labels in the class colour, and one data line per box.
#include <functional>
#include <ostream>
#include <string>

#include <opencv2/core/types.hpp>

#include <od_pred/det.h>
#include <od_pred/image.h>
#include <od_pred/class_maps.h>

namespace odp {

// Colour of a class that neither the colour mapping nor the renaming finds.
inline constexpr bgr_color default_class_color{255, 0, 0};

// Label point of a box; the detector passes its get_label_text_loc.
using label_point_fn = std::function<cv::Point(const image&, const bbox_i&)>;

// What the drawing reads from the detector.
struct drawing_style {
  const class_color_map& colors;    // _model_color
  const class_rename_map& renames;  // get_rename_classes()
  label_point_fn label_point;
};

// The class's own colour; else the colour of the first source class of the
// renaming (in the mapping's order) that is renamed to `class_name` and has
// a colour; else default_class_color.
bgr_color class_color(const std::string& class_name, const class_color_map& colors,
                      const class_rename_map& renames);

// Draws every row of `dets`, class by class in the table's order: outline
// thickness 2 from the truncated corners clipped to the image, label
// "{:.2f} {}" (score, class) in FONT_HERSHEY_SIMPLEX scale 1 thickness 2 at
// the label point of the unclipped box. With `data` open, writes one line
// "{class} {score}" per row. A 1-channel image takes the colour's blue
// value; a 4-channel one is drawn opaque. Throws std::invalid_argument
// naming the class for a coordinate that is no pixel value.
void draw_detections(image& im, const det_dict& dets, const drawing_style& style,
                     std::ostream* data);

}  // namespace odp
