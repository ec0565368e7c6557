#pragma once
// One COCO-format JSON file for a folder run, written as the images come.
//
// Boxes: a detection row holds pixel indexes x1, y1, x2, y2 with both ends
// inside the box (the decoding's widths are x2 - x1 + 1 and it clips to
// width - 1). COCO boxes are [x, y, width, height] on the continuous pixel
// grid, so a row becomes [x1, y1, x2 - x1 + 1, y2 - y1 + 1]: a box clipped
// to the whole image is exactly as wide and high as the image. `area` is
// that width times that height; `iscrowd` is 0; `score` is the row's score.
//
// Memory stays bounded: images and annotations go to two part files next to
// the target as they arrive (written_file temporaries: new files, names
// unique to the process); finish() joins them with the categories into a
// third temporary file and renames that to the target.
// Until finish() the target is never touched; a writer destroyed before
// finish() removes its temporary files.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <od_pred/class_maps.h>
#include <od_pred/det.h>

#include "common/written_file.h"

namespace odp {

struct coco_category {
  std::int64_t id;
  std::string name;
};

// The categories of a model: one per class, id = class index, in ascending
// index order; then each renaming target that is no model class, in the
// renaming's order, with the next ids after the largest index (so a renamed
// class has a category of its own and every name one id). Throws
// std::invalid_argument naming both classes when two classes share an index
// (COCO category ids must be unique).
std::vector<coco_category> coco_categories(const class_index_map& model_index,
                                           const class_rename_map& renames);

// The category ids of one run's COCO files: the given categories, then
// each class name met that is none of them, with the next id after the
// largest so far, in the order met. The COCO file and the results list
// number their categories this way, so their ids agree. Closed (the
// categories of the user's dataset file `closed_by`), no name is added.
class coco_category_ids {
 public:
  // Throws std::invalid_argument for a name or an id given twice.
  explicit coco_category_ids(const std::vector<coco_category>& categories,
                             std::string closed_by = {});
  // The id of `name`, given it a new one when it has none. Closed: throws
  // std::invalid_argument naming the class and the dataset file instead.
  std::int64_t id_of(const std::string& name);
  bool has(const std::string& name) const { return _ids.count(name) > 0; }
  // The dataset file whose categories these are; empty: not closed.
  const std::string& closed_by() const { return _closed_by; }
  // The categories, given and added, in the order they got their ids.
  const std::vector<coco_category>& categories() const { return _categories; }

 private:
  std::vector<coco_category> _categories;
  std::map<std::string, std::int64_t> _ids;
  std::int64_t _next = 1;
  std::string _closed_by;
};

// One box of a COCO file: its category and [x, y, width, height] in the
// continuous pixel grid, from a detection row (see above).
struct coco_box {
  std::int64_t category_id;
  double x, y, w, h, score;
};

// The boxes of one image, class by class in the table's order, rows in row
// order; class names without a category get one in `ids`. Throws
// std::invalid_argument naming the image and class for a non-finite box or
// score, or a new class name that is not UTF-8.
std::vector<coco_box> coco_boxes(const std::string& file_name, const det_dict& dets,
                                 coco_category_ids& ids);

class coco_writer {
 public:
  // Opens the two part files next to `file` (creating its folder when
  // missing). Throws std::runtime_error naming a file that cannot be opened,
  // std::invalid_argument for a repeated category id or name.
  // With `closed_by` (a dataset file's name) the categories are closed
  // (coco_category_ids).
  coco_writer(std::filesystem::path file, std::vector<coco_category> categories,
              std::string closed_by = {});
  ~coco_writer();
  coco_writer(const coco_writer&) = delete;
  coco_writer& operator=(const coco_writer&) = delete;

  // Adds one image (ids 1, 2, ... in call order) and one annotation per row
  // of `dets` (ids 1, 2, ... across the run; class by class in the table's
  // order, rows in row order). A class name that is no category gets a new
  // category with the next id after the largest so far. Throws
  // std::invalid_argument naming the image and class for a non-finite box
  // or score, or a text that is not UTF-8; std::runtime_error naming the
  // part file when writing fails.
  void add_image(const std::string& file_name, int width, int height, const det_dict& dets);
  // The same with the image's id given (sorted_image_ids, a dataset file's
  // ids): ids may come in any order and leave gaps, but not repeat (a
  // repeated id throws std::invalid_argument naming the image).
  void add_image(const std::string& file_name, std::int64_t image_id, int width, int height,
                 const det_dict& dets);

  // Writes the complete file under a temporary name and renames it to the
  // target. Throws std::runtime_error naming the file when writing or
  // renaming fails.
  void finish();

  const std::filesystem::path& file() const { return _file; }
  std::int64_t image_count() const { return _image_count; }
  std::int64_t annotation_count() const { return _annotation_id; }

 private:
  void remove_temporaries() noexcept;

  std::filesystem::path _file;
  written_file _images, _annotations;  // the part files, under temporary names
  coco_category_ids _categories;
  std::set<std::int64_t> _image_ids;  // given so far
  std::int64_t _image_count = 0;
  std::int64_t _annotation_id = 0;
  bool _finished = false;
};

}  // namespace odp

namespace odp {

// The results list of a run, as COCO evaluation's loadRes reads it: a JSON
// array with one entry per box, image_id, category_id, bbox [x, y, width,
// height] and score. Images are numbered 1, 2, ... in call order and
// categories as by coco_category_ids, exactly as coco_writer numbers them
// for the same calls. The entries are streamed to a temporary file next to
// the target (FILE.tmp), which finish() completes and renames to the
// target; a writer destroyed before finish() removes it.
class coco_results_writer {
 public:
  // Opens the temporary file (creating the folder when missing). Throws
  // std::runtime_error naming a file that cannot be opened,
  // std::invalid_argument for a repeated category id or name.
  coco_results_writer(std::filesystem::path file, std::vector<coco_category> categories,
                      std::string closed_by = {});
  ~coco_results_writer();
  coco_results_writer(const coco_results_writer&) = delete;
  coco_results_writer& operator=(const coco_results_writer&) = delete;

  // The boxes of the next image. Errors as coco_boxes; a refused image
  // writes nothing.
  void add_image(const std::string& file_name, const det_dict& dets);
  // The same with the image's id given (as coco_writer's).
  void add_image(const std::string& file_name, std::int64_t image_id, const det_dict& dets);
  // Completes the list and renames it to the target. Throws
  // std::runtime_error naming the file when writing or renaming fails.
  void finish();

  const std::filesystem::path& file() const { return _file; }

 private:
  std::filesystem::path _file;
  written_file _out;  // under a temporary name until finish()
  coco_category_ids _categories;
  std::int64_t _image_id = 0;
  std::int64_t _boxes = 0;
  bool _finished = false;
};

}  // namespace odp
