// Result image and data file of one image.
#include "outputs/images/result_image.h"

#include <optional>
#include <sstream>

#include "outputs/output_files.h"
#include "outputs/output_paths.h"

namespace odp {

namespace fs = std::filesystem;

// Draws final detections straight into the caller's image, which stays changed afterwards, and
// saves it with an optional data file.
void write_result_image(const fs::path& result, const det_dict& dets, image& im_inp,
                      const std::string& im_name, const std::string& dir_suffix, bool save_data,
                      const drawing_style& style) {
  require_image(im_inp, im_name, "save_pred_img");
  // The data lines are gathered first and written as a whole.
  std::optional<std::ostringstream> data;
  fs::path data_file;
  // The stream exists only when data is wanted, and its presence steers the later steps. The
  // folder is made before drawing, so a failure here leaves the image untouched.
  if (save_data) {
    const fs::path data_dir = result / data_folder(drawn_kind::result, dir_suffix);
    ensure_folder_in(result, data_dir);
    data_file = data_dir / data_file_name(im_name);
    data.emplace();
  }
  draw_detections(im_inp, dets, style, data ? &*data : nullptr);
  // Drawing has to be finished by now, as it fills the stream.
  if (data) write_file_replacing(data_file, data->str(), "data file");

  const fs::path save_dir = result / images_folder(drawn_kind::result, dir_suffix);
  ensure_folder_in(result, save_dir);
  write_jpeg(save_dir / im_name, im_inp, 50);
}

}  // namespace odp
