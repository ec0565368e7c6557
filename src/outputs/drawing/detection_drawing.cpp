// Boxes, labels and data lines of a detection table.
#include "outputs/drawing/detection_drawing.h"

#include <algorithm>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "outputs/drawing/whole_pixel.h"

namespace odp {

bgr_color class_color(const std::string& class_name, const class_color_map& colors,
                      const class_rename_map& renames) {
  if (auto it = colors.find(class_name); it != colors.end()) return it->second;
  for (const auto& [source, renamed] : renames) {
    // The map goes from source name to new name, so finding the source of a class means walking it
    // and comparing the values.
    if (renamed != class_name) continue;
    if (auto it = colors.find(source); it != colors.end()) return it->second;
  }
  return default_class_color;
}

void draw_detections(image& im, const det_dict& dets, const drawing_style& style,
                     std::ostream* data) {
  const int h = im.rows, w = im.cols;
  for (const auto& [name, rows] : dets) {
    const bgr_color c = class_color(name, style.colors, style.renames);
    const cv::Scalar color(c[0], c[1], c[2], 255);
    for (const det& row : rows) {
      // Throws before anything of this row is drawn, but the rows before it are already on the
      // image and in the data.
      const bbox_i bbox = whole_bbox(row, name);
      const float score = row[SCORE];
      const cv::Point p1(std::max(bbox[0], 0), std::max(bbox[1], 0));
      const cv::Point p2(std::min(bbox[2], w), std::min(bbox[3], h));
      cv::rectangle(im, p1, p2, color, 2);
      cv::putText(im, fmt::format("{:.2f} {}", score, name), style.label_point(im, bbox),
                  cv::FONT_HERSHEY_SIMPLEX, 1, color, 2);
      // The score is written with fmt's default format, not cut to two decimals as in the label:
      // 0.875 stays 0.875 here.
      if (data) *data << fmt::format("{} {}", name, score) << '\n';
    }
  }
}

}  // namespace odp
