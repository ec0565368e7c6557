// The names of the output folders and files.
#include "outputs/output_paths.h"

#include <filesystem>

#include <fmt/format.h>

#include "outputs/output_files.h"

namespace odp {

namespace fs = std::filesystem;

namespace {

// generic_string joins folders with forward slashes on any platform, so a returned path is the
// same text everywhere.
std::string rel(const fs::path& p) { return p.generic_string(); }

}  // namespace

// The suffix is appended with no separator of its own, so "_all" must bring its underscore: result
// gives "images_pred_all", mark gives "images_mark_all".
std::string images_folder(drawn_kind kind, const std::string& dir_suffix) {
  return (kind == drawn_kind::result ? "images_pred" : "images_mark") + dir_suffix;
}

std::string data_folder(drawn_kind kind, const std::string& dir_suffix) {
  return (kind == drawn_kind::result ? "data_pred" : "data_mask") + dir_suffix;
}

std::string data_file_name(const std::string& im_name) {
  return name_without_extension(im_name) + ".csv";
}

std::string dataset_folder(const std::string& dir_suffix) { return "dataset" + dir_suffix; }

std::string dataset_image_name(const std::string& im_name) {
  return name_without_extension(im_name) + ".jpg";
}

std::string annotation_name(const std::string& im_name) {
  return name_without_extension(im_name) + ".xml";
}

std::vector<std::string> drawn_image_paths(drawn_kind kind, const std::string& im_name,
                                           const std::string& dir_suffix, bool save_data) {
  std::vector<std::string> out;
  // The order matches write_result_image, which finishes the data file before it writes the image.
  if (save_data) out.push_back(rel(fs::path(data_folder(kind, dir_suffix)) / data_file_name(im_name)));
  // The image keeps its listed name, extension included, while the data file swaps it: "a.jpg"
  // gives images_pred/a.jpg and data_pred/a.csv.
  out.push_back(rel(fs::path(images_folder(kind, dir_suffix)) / im_name));
  return out;
}

std::vector<std::string> label_file_paths(const std::string& im_name,
                                          const std::string& dir_suffix) {
  const fs::path dir(dataset_folder(dir_suffix));
  // Both names drop the listed extension, so listed names that differ only there would share one
  // pair of label files.
  return {rel(dir / dataset_annotations_folder / annotation_name(im_name)),
          rel(dir / dataset_images_folder / dataset_image_name(im_name))};
}

// The number is not padded, so as text page_10.html sorts before page_2.html.
std::string html_page_name(std::size_t page) { return fmt::format("page_{}.html", page); }

std::string html_fragment_name(std::size_t page) { return fmt::format("page_{}.part", page); }

}  // namespace odp
