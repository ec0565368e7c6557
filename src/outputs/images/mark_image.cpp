// Mark image and data file of one intermediate table.
#include "outputs/images/mark_image.h"

#include <sstream>

#include <opencv2/imgproc.hpp>

#include "outputs/output_files.h"
#include "outputs/output_paths.h"
#include "pipeline/coordinates.h"

namespace odp {

namespace fs = std::filesystem;

// Draws the tiles and boxes of an intermediate table over the input image and saves the picture,
// optionally with the box data. write_mark_image first brings the marks into input coordinates if
// marks_need_mapping says so, then draws, then writes. The caller's image is drawn on directly,
// while its mark group stays as it was.
void draw_tile_outlines(image& im, const std::optional<tile_locs>& split_locs) {
  if (!split_locs || split_locs->size() <= 1) return;
  // The fourth value makes the outline opaque on an image with an alpha channel.
  const cv::Scalar color(tile_outline_color[0], tile_outline_color[1], tile_outline_color[2], 255);
  for (const tile_loc& t : *split_locs)
    cv::rectangle(im, cv::Point(t[0], t[1]), cv::Point(t[2], t[3]), color, 2);
}

bool marks_need_mapping(const mark_group& marks, cv::Point origin) {
  // True when a mapping is needed. The exact comparison with 1.0 is deliberate in effect: even a
  // tiny resize sends the group through the mapping.
  return marks.resize_scale_w != 1.0 || marks.resize_scale_h != 1.0 || origin != cv::Point(0, 0);
}

mark_group marks_in_input_image(const mark_group& marks, cv::Point origin) {
  mark_group out;
  // With a factor of 0.5 and an origin x of 30, an x of 100 becomes 100 / 0.5 + 30 = 230.
  out.dets = to_input_coordinates(marks.dets, marks.resize_scale_w, marks.resize_scale_h, origin);
  if (marks.split_locs)
    out.split_locs =
        to_input_coordinates(*marks.split_locs, marks.resize_scale_w, marks.resize_scale_h, origin);
  return out;  // factors 1.0: the group now lies in input-image coordinates
}

void write_mark_image(const fs::path& result, image& im_mark, const std::string& im_name,
                      const mark_group& marks, cv::Point origin, const std::string& dir_suffix,
                      bool save_data, const drawing_style& style) {
  require_image(im_mark, im_name, "save_mark_img");
  // Declared outside the condition because drawn may refer to it until the end of the function;
  // without a mapping, drawn refers to the caller's group and nothing is copied.
  std::optional<mark_group> mapped;
  if (marks_need_mapping(marks, origin)) mapped = marks_in_input_image(marks, origin);
  const mark_group& drawn = mapped ? *mapped : marks;

  // The data lines are gathered first and written as a whole.
  std::optional<std::ostringstream> data;
  fs::path data_file;
  if (save_data) {
    const fs::path data_dir = result / data_folder(drawn_kind::mark, dir_suffix);
    ensure_folder_in(result, data_dir);
    data_file = data_dir / data_file_name(im_name);
    data.emplace();
  }
  // Outlines go first so that the boxes and their labels lie on top of them.
  draw_tile_outlines(im_mark, drawn.split_locs);
  draw_detections(im_mark, drawn.dets, style, data ? &*data : nullptr);
  // The data file is written before the JPEG, so it remains if writing the image fails.
  if (data) write_file_replacing(data_file, data->str(), "data file");

  const fs::path mark_dir = result / images_folder(drawn_kind::mark, dir_suffix);
  ensure_folder_in(result, mark_dir);
  write_jpeg(mark_dir / im_name, im_mark, 50);
}

}  // namespace odp
