#pragma once
// Thumbnails of the HTML report: small JPEG pictures of a run's images, made
// from the result image when there is one, else drawn from the input image
// and its detections.
#include <filesystem>
#include <string>

#include <opencv2/core/types.hpp>

#include <od_pred/class_maps.h>
#include <od_pred/det.h>
#include <od_pred/image.h>

namespace odp {

// Longest side of a thumbnail in pixels, and its JPEG quality.
inline constexpr int thumbnail_max_side = 256;
inline constexpr int thumbnail_jpeg_quality = 80;

// `full` scaled to fit thumbnail_max_side on its long side, keeping the
// aspect ratio (each side at least 1 pixel); a smaller size is kept as is.
cv::Size thumbnail_size(cv::Size full);

// `im` reduced to thumbnail_size with area averaging (above a factor of 4
// after a bilinear pre-reduction by at most 2); a 4-channel image loses its
// alpha channel. Throws std::invalid_argument for an empty or
// non-8-bit image.
image thumbnail_of(const image& im);

// A thumbnail of `input` with each detection of `dets` as a rectangle
// outline in its class colour (class_color: own colour, renaming source,
// else blue). The image is reduced first and the boxes scaled to it, so the
// cost does not grow with the boxes' size; a grey input becomes colour.
// Rows with coordinates that are not finite are left out.
image thumbnail_with_detections(const image& input, const det_dict& dets,
                                const class_color_map& colors, const class_rename_map& renames);

// The thumbnail's path relative to the result folder for the image named
// `image_name` as listed: thumbnail_dir / <name without extension>.jpg.
// Listed names are distinct ".jpg" names without folders, so the thumbnail
// names are distinct too. Throws std::invalid_argument for an empty name or
// one holding a '/' or "..".
std::string thumbnail_path(const std::string& image_name);

// Writes `thumb` as a JPEG of thumbnail_jpeg_quality to `result_dir` /
// thumbnail_path(image_name), creating the folder, through a temporary file
// that is renamed into place (write_file_replacing). Returns the relative
// path. Throws std::runtime_error naming the file when it cannot be encoded
// or written.
std::string save_thumbnail(const std::filesystem::path& result_dir, const std::string& image_name,
                           const image& thumb);

}  // namespace odp
