// The image and category ids of a run's COCO files.
#include "outputs/exports/coco_ids.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/writable_text.h"

namespace odp {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Supplies the image and category ids for COCO exports, either by numbering sorted names or by
// looking names up in a dataset file. Reading a dataset file goes from the path overload to the
// stream overload, which parses the JSON, has both arrays checked and flattened into name and id
// pairs, and fills the lookup maps. The two id lookups then only read those maps. Every failure
// detected here ends in one helper that throws with the dataset file's name in front.
std::map<std::string, std::int64_t> sorted_image_ids(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  // std::unique drops only adjacent repeats, so the sort must come first. Names b, a, b become a,
  // b and get a = 1, b = 2, with no gap in the ids.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::map<std::string, std::int64_t> out;
  std::int64_t id = 0;
  for (std::string& n : names) out.emplace(std::move(n), ++id);
  return out;
}

namespace {

// Callers rely on this not returning: the lookups below end in it without a return value, and the
// checks in `entries` go on to use what they tested.
[[noreturn]] void refuse(const fs::path& file, const std::string& what) {
  throw std::runtime_error(fmt::format("COCO dataset file '{}': {}", file.string(), what));
}

// The document without its "annotations" (the bulk of a dataset file,
// which is not needed here).
json parse_without_annotations(std::istream& in, const fs::path& file) {
  // Returning false for a key drops it with its value. Depth 1 means a key of the top-level
  // object, so an "annotations" nested deeper is kept. The dropped text is still parsed, so a
  // syntax error inside it is refused too.
  const json::parser_callback_t skip = [](int depth, json::parse_event_t event, json& parsed) {
    return !(event == json::parse_event_t::key && depth == 1 && parsed == "annotations");
  };
  try {
    return json::parse(in, skip);
  } catch (const json::exception& e) {  // parse_error, out_of_range (a number beyond double)
    refuse(file, fmt::format("no valid JSON ({})", e.what()));
  }
}

// The entries of the array `key` as (text of `name_key`, id) pairs.
std::vector<std::pair<std::string, std::int64_t>> entries(const fs::path& file, const json& doc,
                                                          const char* key,
                                                          const char* name_key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) refuse(file, fmt::format("no \"{}\" array", key));
  std::vector<std::pair<std::string, std::int64_t>> out;
  std::size_t number = 0;
  for (const json& e : *it) {
    ++number;
    if (!e.is_object()) refuse(file, fmt::format("entry {} of \"{}\" is no object", number, key));
    const auto id = e.find("id");
    // A number written 7.0 counts as floating point and is refused, as is the text "7".
    if (id == e.end() || !id->is_number_integer())
      refuse(file, fmt::format("entry {} of \"{}\" has no whole-number \"id\"", number, key));
    const auto name = e.find(name_key);
    if (name == e.end() || !name->is_string())
      refuse(file, fmt::format("entry {} of \"{}\" has no text \"{}\"", number, key, name_key));
    out.emplace_back(name->get<std::string>(), id->get<std::int64_t>());
  }
  return out;
}

std::string last_part(const std::string& file_name) {
  const auto slash = file_name.find_last_of('/');
  return slash == std::string::npos ? file_name : file_name.substr(slash + 1);
}

}  // namespace

coco_dataset_ids coco_dataset_ids::read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) refuse(file, "cannot be read");
  return read(in, file);
}

coco_dataset_ids coco_dataset_ids::read(std::istream& in, const fs::path& file) {
  const json doc = parse_without_annotations(in, file);
  if (!doc.is_object()) refuse(file, "the top level is no JSON object");
  coco_dataset_ids out;
  out._file = file;
  for (auto& [name, id] : entries(file, doc, "images", "file_name")) {
    if (!out._images.emplace(name, id).second)
      refuse(file, fmt::format("the file_name {} is given twice", quoted_for_message(name)));
    // A multimap, because a/1.jpg and b/1.jpg share the last part 1.jpg. That is no error while
    // reading; only a lookup of plain 1.jpg is refused.
    out._by_last.emplace(last_part(name), id);
  }
  for (auto& [name, id] : entries(file, doc, "categories", "name"))
    if (!out._categories.emplace(name, id).second)
      refuse(file, fmt::format("the category name {} is given twice", quoted_for_message(name)));
  return out;
}

std::int64_t coco_dataset_ids::image_id(const std::string& name) const {
  // A full match wins, even when other folders hold a file of the same last part.
  if (const auto it = _images.find(name); it != _images.end()) return it->second;
  const auto [first, last] = _by_last.equal_range(name);
  const auto count = std::distance(first, last);
  if (count == 1) return first->second;
  refuse(_file, count == 0 ? fmt::format("no image has the file_name {}", quoted_for_message(name))
                           : fmt::format("{} images have a file_name ending in {}", count,
                                         quoted_for_message("/" + name)));
}

std::int64_t coco_dataset_ids::category_id(const std::string& name) const {
  if (const auto it = _categories.find(name); it != _categories.end()) return it->second;
  refuse(_file, fmt::format("no category is named {}", quoted_for_message(name)));
}

}  // namespace odp
