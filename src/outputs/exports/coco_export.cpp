// The COCO export of a folder run.
#include "outputs/exports/coco_export.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fstream>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/writable_text.h"
#include "outputs/output_files.h"
#include "outputs/output_paths.h"

namespace odp {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Lists the model's classes by ascending index, keeping the index as the category id, then appends
// the rename targets that the model does not know itself.
std::vector<coco_category> coco_categories(const class_index_map& model_index,
                                           const class_rename_map& renames) {
  std::vector<coco_category> out;
  for (const auto& [name, idx] : model_index) out.push_back({idx, name});
  std::stable_sort(out.begin(), out.end(),
                   [](const coco_category& a, const coco_category& b) { return a.id < b.id; });
  // Equal ids are neighbours after the sort, so comparing adjacent entries finds every duplicate.
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i].id == out[i - 1].id)
      throw std::invalid_argument(fmt::format(
          "COCO export: classes {} and {} share the class index {}; COCO category ids must be "
          "unique",
          out[i - 1].name, out[i].name, out[i].id));

  // New ids start past the highest index and never below 1: indices 0 to 2 give 3, an empty model
  // gives 1.
  std::int64_t next = out.empty() ? 1 : std::max<std::int64_t>(out.back().id + 1, 1);
  for (const auto& [source, target] : renames) {
    (void)source;
    if (model_index.find(target) != model_index.end()) continue;
    // Several sources may be renamed to one target, which must get a single category.
    const bool known = std::any_of(out.begin(), out.end(),
                                   [&target = target](const coco_category& c) { return c.name == target; });
    if (!known) out.push_back({next++, target});
  }
  return out;
}

namespace {

// One JSON value as compact text; a text that is not UTF-8 is refused with
// `what` naming where it came from.
std::string dump(const json& value, const std::string& what) {
  try {
    // The JSON library throws type_error on invalid UTF-8 when it writes the text, not when the
    // value is built, so the check has to happen here.
    return value.dump();
  } catch (const json::type_error&) {
    throw std::invalid_argument(
        fmt::format("COCO export: {} is not valid UTF-8 text; JSON cannot hold it", what));
  }
}

}  // namespace

coco_category_ids::coco_category_ids(const std::vector<coco_category>& categories,
                                     std::string closed_by)
    : _closed_by(std::move(closed_by)) {
  for (const auto& c : categories) {
    // emplace leaves an existing name alone and reports it through its second value.
    if (!_ids.emplace(c.name, c.id).second)
      throw std::invalid_argument(
          fmt::format("COCO export: category {} is given twice", c.name));
    for (const auto& other : _categories)
      if (other.id == c.id)
        throw std::invalid_argument(fmt::format(
            "COCO export: categories {} and {} share the id {}", other.name, c.name, c.id));
    _categories.push_back(c);
    // Kept above every id given, so that the ids id_of hands out later cannot collide with them.
    _next = std::max(_next, c.id + 1);
  }
}

// Looks the name up and, when it is new, registers it under the next free id. With a closing file
// name set the list is fixed, and an unknown name throws instead.
std::int64_t coco_category_ids::id_of(const std::string& name) {
  if (auto it = _ids.find(name); it != _ids.end()) return it->second;
  if (!_closed_by.empty())
    throw std::invalid_argument(fmt::format(
        "COCO export: the COCO dataset file '{}' has no category named {}", _closed_by,
        quoted_for_message(name)));
  const std::int64_t id = _next++;
  _ids.emplace(name, id);
  _categories.push_back({id, name});
  return id;
}

// Turns one image's detections into boxes with category ids. It may add categories to `ids` before
// it throws, which is why the writers pass a copy.
std::vector<coco_box> coco_boxes(const std::string& file_name, const det_dict& dets,
                                 coco_category_ids& ids) {
  std::vector<coco_box> out;
  for (const auto& [name, rows] : dets) {
    // A class without boxes in the image does not claim a category id.
    if (rows.empty()) continue;
    // id_of would refuse the name as well, but only here is the image known for the message.
    if (!ids.closed_by().empty() && !ids.has(name))
      throw std::invalid_argument(fmt::format(
          "COCO export: image {} has boxes of class {}, but the COCO dataset file '{}' has no "
          "category of that name",
          quoted_for_message(file_name), quoted_for_message(name), ids.closed_by()));
    const std::size_t before = ids.categories().size();
    const std::int64_t category = ids.id_of(name);
    // A grown list means id_of has just added this name. The text from dump is discarded: the call
    // is made for its exception on a name that is not UTF-8.
    if (ids.categories().size() != before)
      dump(json(name), fmt::format("the class name {} of image {}", name, file_name));
    for (const det& row : rows) {
      // JSON has no notation for NaN or infinity, so such a row is refused before it becomes a
      // box.
      if (!std::all_of(row.begin(), row.end(), [](float v) { return std::isfinite(v); }))
        throw std::invalid_argument(fmt::format(
            "COCO export: image {} class {}: a box or score is not a finite number ({}, {}, "
            "{}, {}, {})",
            file_name, name, row[0], row[1], row[2], row[3], row[4]));
      // Both end pixels lie inside the box, hence the + 1: X1 = 10 and X2 = 19 give a width of 10.
      const double x = row[X1], y = row[Y1];
      out.push_back({category, x, y, double(row[X2]) - x + 1.0, double(row[Y2]) - y + 1.0,
                     double(row[SCORE])});
    }
  }
  return out;
}

// Images and annotations arrive together but form separate arrays in the result, so each collects
// in a temporary part file until finish() joins them.
coco_writer::coco_writer(fs::path file, std::vector<coco_category> categories,
                         std::string closed_by)
    : _file(std::move(file)), _categories(categories, std::move(closed_by)) {
  if (_file.empty()) throw std::invalid_argument("COCO export: the output file name is empty");
  // A bare file name has no parent path; its parts go to the current folder.
  const fs::path folder = _file.has_parent_path() ? _file.parent_path() : fs::path(".");
  ensure_folder(folder);
  _images = written_file::temporary(folder, "COCO export part");
  _annotations = written_file::temporary(folder, "COCO export part");
}

// Covers a run that was abandoned or whose finish() threw; after a successful finish() the parts
// are already gone.
coco_writer::~coco_writer() {
  if (!_finished) remove_temporaries();
}

void coco_writer::remove_temporaries() noexcept {
  _images.discard();
  _annotations.discard();
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, as the destructor and
  // noexcept require.
  for (const written_file* part : {&_images, &_annotations}) fs::remove(part->path(), ec);
}

void coco_writer::add_image(const std::string& file_name, int width, int height,
                            const det_dict& dets) {
  // Counted ids and ids passed in by the caller share one set. If the first image was given id 2,
  // the next counted id is also 2 and is refused.
  add_image(file_name, _image_count + 1, width, height, dets);
}

void coco_writer::add_image(const std::string& file_name, std::int64_t image_id, int width,
                            int height, const det_dict& dets) {
  if (_finished)
    throw std::logic_error(
        fmt::format("COCO export: {} is finished; image {} comes too late", _file.string(),
                    file_name));
  // Everything of the image is formed before anything is written, so a
  // refused image leaves both part files whole.
  if (_image_ids.count(image_id))
    throw std::invalid_argument(fmt::format("COCO export: image {} has the id {} of another image",
                                            quoted_for_message(file_name), image_id));
  const std::string image_text =
      dump(json{{"id", image_id}, {"file_name", file_name}, {"width", width}, {"height", height}},
           fmt::format("the image file name {}", file_name));

  // The ids of classes new in this image are kept only once it is written.
  coco_category_ids categories = _categories;
  // May register new classes, but only in the local copy; an exception here leaves _categories as
  // it was.
  const std::vector<coco_box> boxes = coco_boxes(file_name, dets, categories);
  std::string annotations_text;
  std::int64_t annotation_id = _annotation_id;
  for (const coco_box& b : boxes) {
    json a{{"id", ++annotation_id},
           {"image_id", image_id},
           {"category_id", b.category_id},
           {"bbox", {b.x, b.y, b.w, b.h}},
           {"area", b.w * b.h},
           {"iscrowd", 0},
           {"score", b.score}};
    // The id runs on across images, so only the very first annotation of the export goes without a
    // separator. If one image ends with annotation 2, the next image's text begins with a comma.
    if (annotation_id > 1) annotations_text += ",\n";
    annotations_text += a.dump();
  }

  // Written per image: what a run has added is on disk, not in memory.
  _images.write(_image_count > 0 ? ",\n" + image_text : image_text);
  _annotations.write(annotations_text);
  // The members move on only after both writes have returned, so a refused image uses up no id.
  _categories = std::move(categories);
  _image_ids.insert(image_id);
  ++_image_count;
  _annotation_id = annotation_id;
}

// Joins the two parts and the category list into one JSON object. The target is committed before
// _finished is set, so if any step throws, the destructor still removes the parts.
void coco_writer::finish() {
  if (_finished) throw std::logic_error(fmt::format("COCO export: {} is finished twice", _file.string()));
  // Closed first, because copy_part reads the parts back through streams of its own.
  _images.close();
  _annotations.close();

  // Classes met during the run were appended in order of appearance; sorting a copy lists them by
  // id.
  std::vector<coco_category> categories = _categories.categories();
  std::stable_sort(categories.begin(), categories.end(),
                   [](const coco_category& a, const coco_category& b) { return a.id < b.id; });
  std::string categories_text;
  for (const auto& c : categories) {
    if (!categories_text.empty()) categories_text += ",\n";
    categories_text += dump(json{{"id", c.id}, {"name", c.name}},
                            fmt::format("the class name {}", c.name));
  }

  written_file out = written_file::for_target(_file, "COCO export");
  auto copy_part = [&](const fs::path& part, std::int64_t count) {
    // Without entries nothing is written, not even the line breaks, and the array reads [].
    if (count == 0) return;
    std::ifstream in(part, std::ios::binary);
    if (!in)
      throw std::runtime_error(fmt::format("COCO export: cannot read {}", part.string()));
    // Copied in pieces of 64 KiB, so memory use does not grow with the size of the export.
    std::vector<char> buffer(1 << 16);
    out.write("\n");
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // The last read usually stops short and ends the loop; gcount limits the write to the bytes
      // it really delivered.
      out.write(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    // The loop ends on a read error as well as at the end of the file, and only bad() tells the
    // two apart.
    if (in.bad()) throw std::runtime_error(fmt::format("COCO export: cannot read {}", part.string()));
    out.write("\n");
  };
  out.write("{\"images\":[");
  copy_part(_images.path(), _image_count);
  out.write("],\"annotations\":[");
  // Annotation ids count up from 1, so the last one is also their number.
  copy_part(_annotations.path(), _annotation_id);
  out.write("],\"categories\":[");
  if (!categories_text.empty()) out.write("\n" + categories_text + "\n");
  out.write("]}\n");
  out.commit(_file);
  _finished = true;
  remove_temporaries();
}

}  // namespace odp

namespace odp {

// The results form a single array of boxes, so they go straight into the output in progress,
// without part files. The opening bracket is written here and the closing one by finish().
coco_results_writer::coco_results_writer(fs::path file, std::vector<coco_category> categories,
                                         std::string closed_by)
    : _file(std::move(file)), _categories(categories, std::move(closed_by)) {
  if (_file.empty())
    throw std::invalid_argument("COCO results: the output file name is empty");
  if (_file.has_parent_path()) ensure_folder(_file.parent_path());
  _out = written_file::for_target(_file, "COCO results");
  _out.write("[");
}

coco_results_writer::~coco_results_writer() = default;  // an unfinished part is removed

void coco_results_writer::add_image(const std::string& file_name, const det_dict& dets) {
  // Continues from the last id used, whether counted or passed in: after an image given id 7 the
  // next one gets 8.
  add_image(file_name, _image_id + 1, dets);
}

void coco_results_writer::add_image(const std::string& file_name, std::int64_t image_id,
                                    const det_dict& dets) {
  if (_finished)
    throw std::logic_error(fmt::format("COCO results: {} is finished; image {} comes too late",
                                       _file.string(), file_name));
  // Works on copies of the categories and the box count, which replace the members only after the
  // write.
  coco_category_ids categories = _categories;
  const std::vector<coco_box> boxes = coco_boxes(file_name, dets, categories);
  std::string text;
  std::int64_t count = _boxes;
  for (const coco_box& b : boxes) {
    // Tests the count before raising it, so the first box of the file gets a bare line break and
    // each later one a comma too.
    text += count++ ? ",\n" : "\n";
    text += json{{"image_id", image_id},
                 {"category_id", b.category_id},
                 {"bbox", {b.x, b.y, b.w, b.h}},
                 {"score", b.score}}
                .dump();
  }
  _out.write(text);
  _categories = std::move(categories);
  // Also moves on for an image without boxes, which adds no text but still uses its id.
  _image_id = image_id;
  _boxes = count;
}

void coco_results_writer::finish() {
  if (_finished)
    throw std::logic_error(fmt::format("COCO results: {} is finished twice", _file.string()));
  // Without boxes the bracket closes directly, giving [] on one line.
  _out.write(_boxes ? "\n]\n" : "]\n");
  // _finished is set only after the commit, so a commit that throws does not mark the results as
  // finished.
  _out.commit(_file);
  _finished = true;
}

}  // namespace odp
