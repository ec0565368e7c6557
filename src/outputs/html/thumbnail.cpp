// Making and writing the report's thumbnails.
#include "outputs/html/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "outputs/drawing/detection_drawing.h"
#include "outputs/output_files.h"
#include "outputs/output_paths.h"

namespace odp {

namespace fs = std::filesystem;

// Reduces a picture to thumbnail size and stores it under a name taken from the listed image.
// thumbnail_of returns pixels of its own, so thumbnail_with_detections can draw on them without
// touching its input. save_thumbnail is a separate step that takes finished pixels and hands
// encoding and writing to the shared output functions. Sides of zero or less count as 1 when the
// size is worked out.
cv::Size thumbnail_size(cv::Size full) {
  const int w = std::max(full.width, 1);
  const int h = std::max(full.height, 1);
  const int side = std::max(w, h);
  if (side <= thumbnail_max_side) return {w, h};
  // For 2000 x 1500 the factor is 0.128, which gives 256 x 192. For 10000 x 10 the height rounds
  // to 0 and the clamp raises it to 1.
  const double f = static_cast<double>(thumbnail_max_side) / static_cast<double>(side);
  return {std::clamp(static_cast<int>(std::lround(w * f)), 1, thumbnail_max_side),
          std::clamp(static_cast<int>(std::lround(h * f)), 1, thumbnail_max_side)};
}

image thumbnail_of(const image& im) {
  if (im.empty() || im.dims != 2)
    throw std::invalid_argument("thumbnail: the image has no pixels");
  if (im.depth() != CV_8U)
    throw std::invalid_argument("thumbnail: the image is not an 8-bit image");
  image src = im;
  // src shares its pixels with im until here. The result has another channel count, so OpenCV
  // allocates a new buffer for it and the caller's image stays unchanged.
  if (im.channels() == 4) cv::cvtColor(im, src, cv::COLOR_BGRA2BGR);
  const cv::Size size = thumbnail_size(src.size());
  // Without the clone the result would share the caller's pixels, and boxes drawn on the thumbnail
  // would appear in the input image.
  if (size == src.size()) return src.clone();
  // Area averaging over a large image at a fractional factor is slow (about
  // 6 ms for 2000 x 1500). Bilinear reduction by at most 2, which still lets
  // every source pixel contribute, to a whole multiple k of the thumbnail,
  // then averaging k x k blocks (OpenCV's fast path for whole factors) costs
  // a fifth of that and looks the same at thumbnail size.
  const double factor = std::max(static_cast<double>(src.cols) / size.width,
                                 static_cast<double>(src.rows) / size.height);
  // 2000 x 1500 has a factor of 7.8125, so k is 4: first 1024 x 768, then blocks of 4 x 4. The
  // small subtraction keeps rounding noise on an exact factor such as 4 from raising k from 2 to
  // 3.
  const int k = static_cast<int>(std::ceil(factor / 2.0 - 1e-9));
  image out;
  if (k >= 2) {
    image mid;
    cv::resize(src, mid, cv::Size(size.width * k, size.height * k), 0, 0, cv::INTER_LINEAR);
    cv::resize(mid, out, size, 0, 0, cv::INTER_AREA);
  } else {
    // Reached for factors up to 2, where k is 1 and an intermediate image would already have the
    // final size.
    cv::resize(src, out, size, 0, 0, cv::INTER_AREA);
  }
  return out;
}

image thumbnail_with_detections(const image& input, const det_dict& dets,
                                const class_color_map& colors, const class_rename_map& renames) {
  image thumb = thumbnail_of(input);
  if (thumb.channels() == 1) cv::cvtColor(thumb, thumb, cv::COLOR_GRAY2BGR);
  // Each axis has its own factor because the two thumbnail sides were rounded separately.
  const double sx = static_cast<double>(thumb.cols) / input.cols;
  const double sy = static_cast<double>(thumb.rows) / input.rows;
  const auto px = [](double v, double f, int limit) {
    // The right edge x = 2000 of a 2000 pixel wide image maps to 256 and is held at 255, the last
    // column.
    return static_cast<int>(std::clamp(std::floor(v * f), 0.0, static_cast<double>(limit - 1)));
  };
  for (const auto& [name, rows] : dets) {
    if (rows.empty()) continue;
    const bgr_color c = class_color(name, colors, renames);
    const cv::Scalar colour(c[0], c[1], c[2]);
    for (const det& r : rows) {
      // std::clamp lets NaN through, and converting NaN to int is undefined, so such rows must be
      // dropped before px sees them.
      if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2]) ||
          !std::isfinite(r[3]))
        continue;
      cv::rectangle(thumb, cv::Point(px(r[0], sx, thumb.cols), px(r[1], sy, thumb.rows)),
                    cv::Point(px(r[2], sx, thumb.cols), px(r[3], sy, thumb.rows)), colour, 1);
    }
  }
  return thumb;
}

std::string thumbnail_path(const std::string& image_name) {
  // These names could lead out of the thumbnail folder or, with a NUL, be cut short by the system
  // calls.
  if (image_name.empty() || image_name.find('/') != std::string::npos ||
      image_name.find('\0') != std::string::npos || image_name == "." || image_name == "..")
    throw std::invalid_argument(
        fmt::format("thumbnail: '{}' is not the name of a listed image", image_name));
  return fmt::format("{}/{}.jpg", thumbnail_dir, name_without_extension(image_name));
}

std::string save_thumbnail(const fs::path& result_dir, const std::string& image_name,
                           const image& thumb) {
  const std::string relative = thumbnail_path(image_name);
  const fs::path file = result_dir / relative;
  // Encoding comes before the folder is made, so an image the encoder refuses leaves nothing on
  // disk. The format follows from the .jpg extension of the path.
  const std::vector<unsigned char> bytes = encode_image(file, thumb, thumbnail_jpeg_quality);
  ensure_folder_in(result_dir, file.parent_path());
  write_file_replacing(
      file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      "thumbnail");
  return relative;
}

}  // namespace odp
