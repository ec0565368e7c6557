#pragma once
// The folder-level files that make a label folder (dataset<suffix>) a
// standard Pascal VOC dataset for CVAT and Datumaro:
// ImageSets/Main/default.txt, one image basename per line in the order the
// images were added (the subset "default"), and labelmap.txt in the
// Datumaro/CVAT form
//   # label:color_rgb:parts:actions
//   name:r,g,b::
// with one line per class.
#include <filesystem>
#include <string>
#include <vector>

#include <od_pred/class_maps.h>
#include <od_pred/det.h>
#include <od_pred/image.h>

#include "common/written_file.h"

namespace odp {

struct labelmap_entry {
  std::string name;
  bgr_color color;  // as the model keeps it: blue, green, red
};

// The classes a run's label files can name: the model's classes in
// ascending class-index order, then each renaming target that is no model
// class, in the renaming's order. Colours are those the result images draw
// with (own colour, else a renaming source's, else the default blue).
std::vector<labelmap_entry> labelmap_entries(const class_index_map& model_index,
                                             const class_color_map& colors,
                                             const class_rename_map& renames);

// The text of labelmap.txt. Colours are written as r,g,b. Like Datumaro's
// own exporter, the map leads with a background label: when no class has
// the colour 0,0,0 and none is named "background", the line
// "background:0,0,0::" comes first; a class named "background" is moved to
// the front. Throws std::invalid_argument naming a class whose name the
// format cannot hold (empty, a colon, a line break, a leading '#', or
// leading or trailing blanks, which readers strip).
std::string labelmap_text(const std::vector<labelmap_entry>& entries);

// Writes labelmap.txt and ImageSets/Main/default.txt of one label folder.
// Image names arrive one by one and go straight to a temporary list file,
// so memory does not grow with the folder; finish() renames it and writes
// the label map (write_file_replacing: a temporary name first). Files are replaced;
// a writer destroyed before finish() removes its temporary file.
class voc_dataset_writer {
 public:
  // Checks the label map at once (labelmap_text) and opens the list file,
  // creating ImageSets/Main when missing. Throws std::runtime_error naming
  // a folder or file that cannot be created.
  voc_dataset_writer(std::filesystem::path label_dir, std::vector<labelmap_entry> entries);
  ~voc_dataset_writer();
  voc_dataset_writer(const voc_dataset_writer&) = delete;
  voc_dataset_writer& operator=(const voc_dataset_writer&) = delete;

  // Adds the image `im_name` (as listed, with its extension) as its
  // basename. Throws std::invalid_argument naming an image whose basename
  // holds a line break; std::runtime_error naming the file when writing fails.
  void add_image(const std::string& im_name);

  // Throws std::runtime_error naming the file when writing or renaming fails.
  void finish();

  const std::filesystem::path& label_dir() const { return _label_dir; }

 private:
  std::filesystem::path _label_dir;
  std::string _labelmap;
  std::filesystem::path _list_file;
  written_file _list;  // under a temporary name until finish()
  bool _finished = false;
};

}  // namespace odp
