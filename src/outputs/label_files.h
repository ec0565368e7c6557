#pragma once
// Pascal VOC label files of one detection table: an annotation file and a
// JPEG copy of the image, for labelling tools.
#include <filesystem>
#include <string>

#include <od_pred/det.h>
#include <od_pred/image.h>

namespace odp {

// The annotation document of an image `w` x `h` as one line of XML: no
// declaration, no indentation or line breaks, no line end after the last
// tag; &, < and > in texts escaped. One object per row, class by class in
// the table's order; coordinates truncated toward zero, scores left out,
// depth always 3. Throws std::invalid_argument naming the class for a
// coordinate that is no pixel value.
std::string label_document(const det_dict& dets, int h, int w);

// Writes <result>/dataset<suffix>/Annotations/<basename>.xml, then the
// image as JPEG quality 100 to <result>/dataset<suffix>/JPEGImages/
// <basename>.jpg, basename being `im_name` without its last extension.
void write_label_files(const std::filesystem::path& result, const det_dict& dets,
                       const image& im_inp, const std::string& im_name,
                       const std::string& dir_suffix);

}  // namespace odp
