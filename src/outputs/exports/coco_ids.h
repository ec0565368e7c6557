#pragma once
// The image and category ids of a run's COCO files (the COCO file and the
// results list): without a dataset file, images are numbered 1, 2, ... in
// the byte order of their names, so the ids do not depend on the order the
// folder lists them in; with the user's own COCO dataset file (--coco_gt),
// images and categories take the ids that file gives their file names and
// names.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace odp {

// Ids 1, 2, ... for `names` in the byte order of the names (std::string's
// order); a name given twice keeps one id.
std::map<std::string, std::int64_t> sorted_image_ids(std::vector<std::string> names);

// The ids of a COCO dataset file: "images" (id, file_name) and "categories"
// (id, name); the annotations are not read.
class coco_dataset_ids {
 public:
  // Reads `file`. Throws std::runtime_error "COCO dataset file '<file>': ..."
  // naming the fault: a file that cannot be read, no JSON, no object at the
  // top, no "images" or "categories" array, an entry without a whole-number
  // id or a text file_name / name, a file_name or category name given
  // twice.
  static coco_dataset_ids read(const std::filesystem::path& file);
  // The same from the text of `in`, errors naming `file`.
  static coco_dataset_ids read(std::istream& in, const std::filesystem::path& file);

  // The id of the image `name` (as listed in the image folder): the entry
  // whose file_name is `name`, else the one whose file_name ends in
  // "/<name>" when exactly one does. Throws std::runtime_error naming the
  // image and the file when there is none, or more than one.
  std::int64_t image_id(const std::string& name) const;

  // The id of the category `name`; throws std::runtime_error naming the
  // class and the file when there is none.
  std::int64_t category_id(const std::string& name) const;
  bool has_category(const std::string& name) const { return _categories.count(name) > 0; }

  const std::filesystem::path& file() const { return _file; }

 private:
  std::filesystem::path _file;
  std::map<std::string, std::int64_t> _images;      // by file_name
  std::multimap<std::string, std::int64_t> _by_last;  // by the file_name's last part
  std::map<std::string, std::int64_t> _categories;  // by name
};

}  // namespace odp
