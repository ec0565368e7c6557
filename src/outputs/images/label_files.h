#pragma once
// Pascal VOC label files of one detection table: an annotation file and a
// JPEG copy of the image, for labelling tools.
#include <filesystem>
#include <optional>
#include <string>

#include <od_pred/det.h>
#include <od_pred/image.h>

namespace odp {

// The annotation document of an image `w` x `h` as one line of XML: no
// declaration, no indentation or line breaks, no line end after the last
// tag; &, < and > in texts escaped. One object per row, class by class in
// the table's order; coordinates truncated toward zero, scores left out,
// depth always 3. With `filename` given, a <filename> element with it
// follows <folder> (the standard VOC layout; off by default). Throws
// std::invalid_argument naming the class for a coordinate that is no pixel
// value.
std::string label_document(const det_dict& dets, int h, int w,
                           const std::optional<std::string>& filename = std::nullopt);

// Writes <result>/dataset<suffix>/Annotations/<basename>.xml, then the
// image as JPEG quality 100 to <result>/dataset<suffix>/JPEGImages/
// <basename>.jpg, basename being `im_name` without its last extension.
// With `voc_compat`, the annotation names its image copy (<basename>.jpg)
// in a <filename> element.
void write_label_files(const std::filesystem::path& result, const det_dict& dets,
                       const image& im_inp, const std::string& im_name,
                       const std::string& dir_suffix, bool voc_compat = false);

}  // namespace odp
