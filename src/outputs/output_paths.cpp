// Relative paths of the output files.
#include "outputs/output_paths.h"

#include <filesystem>

#include "outputs/output_files.h"

namespace odp {

std::vector<const char*> run_file_names() {
  return {"summary.txt", "tm.csv", "detail.csv", "report.html", run_record_file};
}

namespace {

std::string rel(const std::filesystem::path& p) { return p.generic_string(); }

std::vector<std::string> image_paths(const char* images, const char* data,
                                     const std::string& im_name, const std::string& dir_suffix,
                                     bool save_data) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  if (save_data)
    out.push_back(rel(fs::path(data + dir_suffix) / (name_without_extension(im_name) + ".csv")));
  out.push_back(rel(fs::path(images + dir_suffix) / im_name));
  return out;
}

}  // namespace

std::vector<std::string> pred_image_paths(const std::string& im_name,
                                          const std::string& dir_suffix, bool save_data) {
  return image_paths("images_pred", "data_pred", im_name, dir_suffix, save_data);
}

std::vector<std::string> mark_image_paths(const std::string& im_name,
                                          const std::string& dir_suffix, bool save_data) {
  return image_paths("images_mark", "data_mask", im_name, dir_suffix, save_data);
}

std::vector<std::string> label_file_paths(const std::string& im_name,
                                          const std::string& dir_suffix) {
  namespace fs = std::filesystem;
  const fs::path dir("dataset" + dir_suffix);
  const std::string basename = name_without_extension(im_name);
  return {rel(dir / "Annotations" / (basename + ".xml")),
          rel(dir / "JPEGImages" / (basename + ".jpg"))};
}

}  // namespace odp
