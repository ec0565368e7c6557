// Pascal VOC annotation and image copy.
#include "outputs/images/label_files.h"

#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/writable_text.h"

#include "outputs/jpeg_reuse.h"
#include "outputs/output_files.h"
#include "outputs/output_paths.h"
#include "outputs/drawing/whole_pixel.h"

namespace odp {

namespace fs = std::filesystem;

namespace {

// Builds an annotation as an XML tree in memory and writes it next to a JPEG copy of the image.
// label_document makes the text and touches no disk; write_label_files prepares the folders, calls
// it, and then writes the two files. A refused class name or coordinate therefore stops the call
// before either file is replaced. Nodes are light handles into the document, which is why add_text
// takes and returns them by value.
pugi::xml_node add_text(pugi::xml_node parent, const char* name, const std::string& text) {
  pugi::xml_node n = parent.append_child(name);
  n.text().set(text.c_str());
  return n;
}

}  // namespace

std::string label_document(const det_dict& dets, int h, int w,
                           const std::optional<std::string>& filename) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("annotation");
  root.append_attribute("verified") = "no";
  add_text(root, "folder", dataset_images_folder);
  // Elements appear in the order in which they are appended, so this line has to stay between
  // folder and source.
  if (filename) add_text(root, "filename", *filename);
  add_text(root.append_child("source"), "database", "Unknown");
  pugi::xml_node size = root.append_child("size");
  add_text(size, "width", std::to_string(w));
  add_text(size, "height", std::to_string(h));
  add_text(size, "depth", "3");
  add_text(root, "segmented", "0");

  // The name is checked before its rows are visited, so an unwritable class name is refused even
  // when the class has no rows.
  for (const auto& [name, rows] : dets) {
    // pugixml would write control characters as character references,
    // which XML 1.0 parsers refuse, and cut a name at NUL.
    if (const auto problem = unwritable_text_problem(name))
      throw std::invalid_argument(fmt::format(
          "label file: class name {} {}, so it cannot be written into the annotation",
          quoted_for_message(name), *problem));
    for (const det& row : rows) {
      // The result is ordered left, top, right, bottom: a row starting 10.9, 20.2, 30.7, 40.1 is
      // written as 10, 20, 30, 40. The class name goes along for the error message.
      const bbox_i b = whole_bbox(row, name);
      pugi::xml_node obj = root.append_child("object");
      add_text(obj, "name", name);
      add_text(obj, "pose", "Unspecified");
      add_text(obj, "truncated", "0");
      add_text(obj, "difficult", "0");
      pugi::xml_node box = obj.append_child("bndbox");
      box.append_attribute("updated") = "yes";
      add_text(box, "xmin", std::to_string(b[0]));
      add_text(box, "ymin", std::to_string(b[1]));
      add_text(box, "xmax", std::to_string(b[2]));
      add_text(box, "ymax", std::to_string(b[3]));
    }
  }

  std::ostringstream out;
  // The raw format drops indentation and line breaks, and the second flag stops pugixml from
  // adding an XML declaration of its own.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

void write_label_files(const fs::path& result, const det_dict& dets, const image& im_inp,
                       const std::string& im_name, const std::string& dir_suffix,
                       bool voc_compat) {
  // Must come first, since the rows and columns read below become the size stated in the
  // annotation.
  require_image(im_inp, im_name, "save_label_files");
  const std::string basename = name_without_extension(im_name);
  const fs::path label_dir = result / dataset_folder(dir_suffix);
  const fs::path jpg_dir = label_dir / dataset_images_folder;
  const fs::path xml_dir = label_dir / dataset_annotations_folder;
  // Both folders are made before the document is built, so a refused table can leave empty folders
  // behind but no new files.
  ensure_folder_in(result, jpg_dir);
  ensure_folder_in(result, xml_dir);
  const fs::path jpg_file = jpg_dir / dataset_image_name(im_name);
  const fs::path xml_file = xml_dir / annotation_name(im_name);

  // The height goes before the width, matching the parameter order of label_document. With
  // voc_compat, an image named "a.b.png" gets the filename "a.b.jpg".
  const std::string xml =
      label_document(dets, im_inp.rows, im_inp.cols,
                     voc_compat ? std::optional<std::string>(basename + ".jpg") : std::nullopt);
  write_file_replacing(xml_file, xml, "annotation file");
  // Written last, so a failure here leaves the new annotation in place without its new image copy.
  write_jpeg_reusing(jpg_file, im_inp, 100);
}

}  // namespace odp
