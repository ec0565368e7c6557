// Image list and label map of a Pascal VOC dataset folder.
#include "outputs/exports/voc_dataset.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "outputs/drawing/detection_drawing.h"
#include "outputs/output_files.h"

#include "outputs/output_paths.h"

namespace odp {

namespace fs = std::filesystem;

std::vector<labelmap_entry> labelmap_entries(const class_index_map& model_index,
                                             const class_color_map& colors,
                                             const class_rename_map& renames) {
  // Copied into a vector because the order wanted is that of the index, not that of the map's own
  // iteration.
  std::vector<std::pair<std::string, std::int64_t>> items(model_index.begin(), model_index.end());
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<labelmap_entry> out;
  for (const auto& [name, idx] : items) {
    (void)idx;
    out.push_back({name, class_color(name, colors, renames)});
  }
  for (const auto& [source, target] : renames) {
    (void)source;
    // The search runs over `out` as it grows, so a target is added once even when several sources
    // share it: car and truck both renamed to vehicle give one entry. A target that is itself a
    // model class is found here too.
    const bool known = std::any_of(out.begin(), out.end(),
                                   [&target = target](const labelmap_entry& e) { return e.name == target; });
    if (!known) out.push_back({target, class_color(target, colors, renames)});
  }
  return out;
}

namespace {

// The emptiness test has to come first, since front() and size() - 1 below need at least one
// character. Blanks inside a name, as in "traffic light", are accepted.
void check_label_name(const std::string& name) {
  const char* problem = nullptr;
  if (name.empty())
    problem = "is empty";
  else if (name.find(':') != std::string::npos)
    problem = "holds a colon, the field separator";
  else if (name.find_first_of("\r\n") != std::string::npos)
    problem = "holds a line break";
  else if (name.front() == '#')
    problem = "begins with '#', which marks a comment line";
  else if (name.find_first_of(" \t") == 0 || name.find_last_of(" \t") == name.size() - 1)
    problem = "begins or ends with a blank, which readers strip";
  if (problem)
    throw std::invalid_argument(
        fmt::format("labelmap.txt: class '{}' cannot be written: its name {}", name, problem));
}

// The indices run backwards because bgr_color stores blue first: {255, 0, 0} is written as
// "0,0,255".
std::string labelmap_line(const std::string& name, const bgr_color& c) {
  return fmt::format("{}:{},{},{}::\n", name, c[2], c[1], c[0]);
}

}  // namespace

std::string labelmap_text(const std::vector<labelmap_entry>& entries) {
  // All names are checked before any text is built, so a bad name yields an exception and no
  // partial map.
  for (const auto& e : entries) check_label_name(e.name);
  const bgr_color black{0, 0, 0};
  const bool has_black = std::any_of(entries.begin(), entries.end(),
                                     [&](const labelmap_entry& e) { return e.color == black; });
  std::string text = "# label:color_rgb:parts:actions\n";
  auto named_background = std::find_if(entries.begin(), entries.end(),
                                       [](const labelmap_entry& e) { return e.name == "background"; });
  // A class that is already black suppresses the extra line, and the entries then keep their
  // order. Otherwise car, background comes out as background, car, with the background class
  // keeping its own colour.
  if (!has_black) {
    if (named_background != entries.end())
      text += labelmap_line(named_background->name, named_background->color);
    else
      text += labelmap_line("background", black);
  }
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // Skips the entry already written at the front, which would otherwise appear twice.
    if (!has_black && it == named_background) continue;
    text += labelmap_line(it->name, it->color);
  }
  return text;
}

// The label map text is built in the initializer list, so a name the format cannot hold throws
// before any folder or file is created.
voc_dataset_writer::voc_dataset_writer(fs::path label_dir, std::vector<labelmap_entry> entries)
    : _label_dir(std::move(label_dir)), _labelmap(labelmap_text(entries)) {
  const fs::path main_dir = _label_dir / dataset_lists_folder;
  ensure_folder_in(_label_dir.parent_path(), main_dir);
  _list_file = main_dir / dataset_list_file;
  _list = written_file::for_target(_list_file, "image list");
}

voc_dataset_writer::~voc_dataset_writer() = default;

void voc_dataset_writer::add_image(const std::string& im_name) {
  // finish() has given the list its final name by then, so a later image could no longer get into
  // it.
  if (_finished)
    throw std::logic_error(fmt::format("image list of '{}' is finished; image {} comes too late",
                                       _label_dir.string(), im_name));
  const std::string basename = name_without_extension(im_name);
  // The list holds one name per line; a line break inside a name would read as two images.
  if (basename.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument(fmt::format(
        "image list '{}': the name of image '{}' holds a line break", _list_file.string(),
        im_name));
  _list.write(basename + '\n');
}

// Call once, after the last add_image(). The flag is set only after the commit succeeds, and the
// label map comes last, so an error while writing it leaves the list in place and the writer
// closed to further images.
void voc_dataset_writer::finish() {
  _list.commit(_list_file);
  _finished = true;
  write_file_replacing(_label_dir / labelmap_file, _labelmap, "label map");
}

}  // namespace odp
